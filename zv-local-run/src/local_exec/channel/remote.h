// How a channel is opened on the server: the open interface, its server implementation over
// the zorvick client, the answer and error of an open, and the classification of a failure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/exec_policy.h"
#include "rt/random_id.h"  // random_id::rand01, the jitter of opens and pauses

namespace zorvick {
class Zorvick;
}

namespace channel {

struct ExecTicket {
  std::string channel_url;
  std::string ticket;
  std::optional<std::string> standby;
  std::optional<local_exec::ExecPolicy> exec_policy;
  std::optional<std::vector<std::string>> ops_allow;
};

struct OpenError {
  std::optional<std::uint64_t> retry_after_ms;
  std::string code;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::optional<std::string> kind;
  std::optional<std::uint16_t> status;

  // "code={} status={} kind={} reason={} message={}".
  std::string log_detail() const;
  bool rate_limited() const { return status == 429 || code == "RATE_LIMITED"; }
};

using OpenResult = std::expected<ExecTicket, OpenError>;

class ExecRemote {
 public:
  virtual ~ExecRemote() = default;
  boost::asio::awaitable<OpenResult> open(std::string session_id, std::string device_id);
  virtual boost::asio::awaitable<OpenResult> open_as(std::string session_id, std::string device_id,
                                                     std::optional<std::string> standby) = 0;
  // "Bearer …" for the WebSocket handshake, or nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> authorization() = 0;
};

// Session id → the roles the server lists for it; shared with the local exec service.
struct RolesTable {
  std::mutex m;
  std::map<std::string, std::vector<std::string>> roles;
};

// This computer's machine id once the M3 hookup is installed; shared with the service.
struct MachineIdSlot {
  std::mutex m;
  std::optional<std::string> id;
};

class ZvExecRemote final : public ExecRemote {
 public:
  ZvExecRemote(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<RolesTable> roles,
               std::shared_ptr<MachineIdSlot> machine_id);
  boost::asio::awaitable<OpenResult> open_as(std::string session_id, std::string device_id,
                                             std::optional<std::string> standby) override;
  boost::asio::awaitable<std::optional<std::string>> authorization() override;

 private:
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<RolesTable> roles_;
  std::shared_ptr<MachineIdSlot> machine_id_;
};

// True when the roles are empty or name "exec" or "dispatch".
bool serves_exec(const std::vector<std::string>& roles);

// What a failed open means to the reconnect loop.
ChannelEnd on_open_error(const OpenError& e);

}  // namespace channel

namespace remote {

// {"session_id","device_id"[,"roles"][,"machine_id"]}: roles when listed, the machine id only
// for a "dispatch" or "mcp" role.
json::Value open_body(std::string_view session_id, std::string_view device_id,
                      const std::optional<std::vector<std::string>>& roles,
                      const std::optional<std::string>& machine_id);

// The code, reason and message of a refusal's body, top level first, then under "error".
channel::OpenError open_error(const json::Value& body);

}  // namespace remote
