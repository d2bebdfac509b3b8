// What the exec channel needs of the session it carries and of the session's MCP host: the
// channel attaches connections, hands frames on and reports its state through these, and
// knows nothing else of command execution or of the MCP transports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/exec_policy.h"
#include "local_exec/mcp/mcp_error.h"
#include "local_exec/policy/policy_live.h"
#include "local_exec/session/session_events.h"
#include "rt/queue.h"
#include "rt/watch.h"

namespace local_exec {
class RemoteConfirms;
}

namespace channel {

// The sending side of a connection's outbound queue: each text is sent as one text frame.
using Frames = rt::Sender<std::string>;

// The session's MCP host as a connection sees it.
class McpPort {
 public:
  virtual ~McpPort() = default;
  // Binds the connection's queue and what it lets opens do; gives the attachment's generation.
  virtual std::uint64_t attach(Frames frames, std::uint64_t max_frame_bytes, local_exec::McpTerms terms = {}) = 0;
  // Releases that generation and closes the streams opened under it.
  virtual void detach(std::uint64_t generation) = 0;
  // One "mcp_open", "mcp_message" or "mcp_close" frame; never waits.
  virtual void on_frame(const json::Value& frame) = 0;
  virtual void close_all() = 0;
};

// A request gate of a dispatch connection: the refusal frame for a request, or none.
using RequestGate = std::function<std::optional<json::Value>(const json::Value& request)>;

// A session's policy hook: the roots the session may use under a policy.
using PolicyHook = std::function<std::vector<std::string>(const local_exec::ExecPolicy&)>;

class ChannelSession {
 public:
  virtual ~ChannelSession() = default;

  virtual const std::string& session_id() const = 0;

  // Binds request output to this connection's queue; gives the attach id.
  virtual std::uint64_t attach_with(Frames frames, const ResumeTerms& terms) = 0;
  // Unbinds when `attach_id` is still the current binding.
  virtual void detach(std::uint64_t attach_id) = 0;
  virtual void on_request(const json::Value& frame) = 0;
  // Answers a query; gives the number of ids answered.
  virtual std::size_t on_query(const json::Value& frame) = 0;
  virtual bool cancel(const std::string& request_id) = 0;
  virtual void interrupt_running() = 0;
  // The executor's background jobs.
  virtual void kill_all_background() = 0;
  // The session is over: its background goes, and whatever else it kept on this computer.
  virtual void end_session() { kill_all_background(); }

  virtual void set_state_with(local_exec::ChannelState state, std::optional<std::string> reason,
                              std::optional<local_exec::RetryInfo> waiting) = 0;
  virtual std::pair<local_exec::ChannelState, std::optional<std::string>> state() const = 0;

  virtual PolicyHook policy_hook() const = 0;
  virtual void set_applied_policy(local_exec::ExecPolicy policy) = 0;
  // A changed machine policy: taken in place, or answered with a reconnect request.
  virtual local_exec::PolicyOffer on_policy_changed(const local_exec::ExecPolicy& policy) = 0;
  // The gate of a connection with these roles (empty when it gets none).
  virtual RequestGate make_gate(const std::vector<std::string>& roles,
                                const std::optional<std::vector<std::string>>& ops_allow, bool dispatch_off) = 0;
  // Records a request that the gate refused.
  virtual void rejected(const json::Value& request, const json::Value& refusal) = 0;
  virtual std::shared_ptr<local_exec::RemoteConfirms> confirms() const = 0;
  virtual std::shared_ptr<McpPort> mcp() const = 0;
  // Wired by the service when the session starts.
  virtual void set_mcp(std::shared_ptr<McpPort> host) = 0;
  virtual void set_policy_hook(PolicyHook hook) = 0;

  virtual std::optional<std::string> host_stop() const = 0;
  virtual void set_host_stop(std::string reason) = 0;
  virtual bool going_away() const = 0;
  virtual void mark_stopped_by_cancel() = 0;
  virtual bool stopped_by_cancel() const = 0;

  // Changes whenever something asks the channel to reconnect (a changed policy).
  virtual rt::Watch<std::uint64_t>& reconnect_requests() = 0;
  // Raised by the service's kick; a pausing channel reconnects soon.
  virtual rt::Watch<std::uint64_t>& kicks() = 0;
};

}  // namespace channel
