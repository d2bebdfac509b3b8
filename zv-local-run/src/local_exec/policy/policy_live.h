// A changed machine policy reaching the running sessions: offered to each active session (taken
// in place or answered with a reconnect), every exec channel stopped with a reason, and the
// desktop told that a session stands stopped because local execution is off.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_exec/exec_policy.h"
#include "local_exec/session/session_events.h"

namespace local_exec {

// How one session took a policy change.
enum class PolicyOffer { Unchanged, Reapplied, Reconnect };

struct PolicyChangeCounts {
  std::size_t reapplied = 0;
  std::size_t reconnect = 0;
};

// The active sessions of the local exec service as a policy change handles them.
class LiveSessions {
 public:
  virtual ~LiveSessions() = default;
  // A copy of the ids, taken under the active map's lock.
  virtual std::vector<std::string> active_ids() const = 0;
  // The session's answer to the policy; none when it is no longer active.
  virtual std::optional<PolicyOffer> offer_policy(const std::string& session_id, const ExecPolicy& policy) = 0;
  // Stops the session's channel with its background jobs killed and sets its state to stopped
  // with the reason; false when it was no longer active.
  virtual bool stop_session(const std::string& session_id, const std::string& reason) = 0;
  // The channel log's folder, when the service keeps one.
  virtual std::optional<std::filesystem::path> log_dir() const = 0;
};

}  // namespace local_exec

namespace policy_live {

// Offers the policy to every active session outside the map's lock and counts the answers; a
// non-zero count is written to the channel log as "policy_changed".
local_exec::PolicyChangeCounts apply_policy_change(local_exec::LiveSessions& sessions,
                                                   const local_exec::ExecPolicy& policy);
// Stops every active session with the reason; the number of sessions that were active.
std::size_t stop_exec_channels(local_exec::LiveSessions& sessions, std::string_view reason);
// The desktop's state event of a session stopped because local execution is off.
local_exec::SessionEvent exec_disabled_event(const std::string& session_id);

}  // namespace policy_live
