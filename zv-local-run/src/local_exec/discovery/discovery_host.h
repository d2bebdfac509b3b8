// The desktop's implementations of discovery's server and local-exec sides: the zorvick
// client for the two session routes, and the local exec service held only weakly.
#pragma once

#include <memory>

#include "local_exec/discovery/discovery.h"

namespace zorvick {
class Zorvick;
}

namespace discovery {

// What discovery needs of the local exec service; the service implements it.
class ExecSide {
 public:
  virtual ~ExecSide() = default;
  // The machine id this computer holds, once known.
  virtual std::optional<std::string> machine_id() = 0;
  // Acts on the complete list of sessions that should run here.
  virtual boost::asio::awaitable<void> apply_exec_sessions(std::vector<ExecSessionRef> sessions) = 0;
};

class ZvDiscoveryApi final : public Api {
 public:
  ZvDiscoveryApi(std::shared_ptr<zorvick::Zorvick> zorvick, std::weak_ptr<ExecSide> exec)
      : zorvick_(std::move(zorvick)), exec_(std::move(exec)) {}

  boost::asio::awaitable<std::expected<ExecList, std::string>> exec_sessions(json::Value query) override;
  boost::asio::awaitable<std::expected<ChangesResponse, ChangesError>> session_changes(ChangesRequest request) override;
  // "{user id}.{machine id}"; nothing without a signed-in user, a machine id or the service.
  boost::asio::awaitable<std::optional<std::string>> scope() override;
  boost::asio::awaitable<void> token_arrived() override;

 private:
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::weak_ptr<ExecSide> exec_;
};

class ExecApply final : public Apply {
 public:
  explicit ExecApply(std::weak_ptr<ExecSide> exec) : exec_(std::move(exec)) {}
  boost::asio::awaitable<void> apply(std::vector<ExecSessionRef> sessions) override;
  bool alive() override { return !exec_.expired(); }

 private:
  std::weak_ptr<ExecSide> exec_;
};

}  // namespace discovery
