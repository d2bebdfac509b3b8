// The process-wide gate in front of every channel open: at most four opens in flight, their
// starts spaced 200 ms apart, and a cool-down after the server says it is rate limiting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "local_exec/channel/remote.h"
#include "rt/clock.h"
#include "rt/wait_list.h"

namespace channel {

struct SignGateSettings {
  std::uint32_t permits = 4;
  std::chrono::milliseconds spacing = std::chrono::milliseconds(200);
  std::chrono::milliseconds cool = std::chrono::seconds(5);
  std::chrono::milliseconds cool_jitter = std::chrono::seconds(1);
};

class SignGate {
 public:
  explicit SignGate(SignGateSettings settings, std::shared_ptr<rt::Clock> clock = rt::system_clock());
  // The gate every local exec service shares, made with the default settings on first use.
  static std::shared_ptr<SignGate> process_wide();

  // Holds one permit for as long as the returned guard lives, and returns once the spacing
  // since the previous start has passed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(SignGate* g) : g_(g) {}
    Permit(Permit&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    SignGate* g_ = nullptr;
  };
  boost::asio::awaitable<Permit> pass();

  // Moves the next allowed start to now + (delay or cool) + cool_jitter × clamp(factor, 0, 1),
  // never earlier than it already is.
  void cool(std::optional<std::chrono::milliseconds> delay, double factor);
  // Monotonic milliseconds of the next allowed start.
  std::int64_t next_allowed() const;
  std::uint32_t in_flight() const;

 private:
  const SignGateSettings settings_;
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex m_;
  std::uint32_t free_;
  rt::detail::WaitList waiters_{m_};
  std::int64_t next_allowed_;
};

class GatedRemote final : public ExecRemote {
 public:
  GatedRemote(std::shared_ptr<ExecRemote> inner, std::shared_ptr<SignGate> gate,
              std::function<double()> rand = {});
  boost::asio::awaitable<OpenResult> open_as(std::string session_id, std::string device_id,
                                             std::optional<std::string> standby) override;
  boost::asio::awaitable<std::optional<std::string>> authorization() override;

 private:
  std::shared_ptr<ExecRemote> inner_;
  std::shared_ptr<SignGate> gate_;
  std::function<double()> rand_;
};

}  // namespace channel
