// Applying a changed policy to the running sessions and stopping them all.

#include "local_exec/policy/policy_live.h"

#include "chan/channel_log.h"

namespace policy_live {

// Carries a policy change or a stop to the sessions through the `LiveSessions` interface and
// reports how many it concerned. Each loop runs over a copy of the ids, so a session may end
// before its turn comes.
local_exec::PolicyChangeCounts apply_policy_change(local_exec::LiveSessions& sessions,
                                                   const local_exec::ExecPolicy& policy) {
  local_exec::PolicyChangeCounts counts;
  for (const auto& id : sessions.active_ids()) {
    std::optional<local_exec::PolicyOffer> answer = sessions.offer_policy(id, policy);
    // An empty answer equals neither value, so a session that has ended in the meantime is not
    // counted, and neither is an unchanged one.
    if (answer == local_exec::PolicyOffer::Reapplied) ++counts.reapplied;
    if (answer == local_exec::PolicyOffer::Reconnect) ++counts.reconnect;
  }
  if (counts.reapplied != 0 || counts.reconnect != 0) {
    channel::log_event(sessions.log_dir(), "-", "policy_changed",
                       "reapplied=" + std::to_string(counts.reapplied) +
                           " reconnect=" + std::to_string(counts.reconnect));
  }
  return counts;
}

std::size_t stop_exec_channels(local_exec::LiveSessions& sessions, std::string_view reason) {
  const std::vector<std::string> ids = sessions.active_ids();
  const std::string why(reason);
  for (const auto& id : ids) (void)sessions.stop_session(id, why);
  // Counts the copied ids, including a session that ended by itself before its stop.
  return ids.size();
}

// Only builds the event; no session is changed and nothing is sent.
local_exec::SessionEvent exec_disabled_event(const std::string& session_id) {
  return local_exec::SessionEvent{local_exec::SessionEvent::State{
      session_id, local_exec::ChannelState::Stopped, std::string("exec_disabled"), std::nullopt}};
}

}  // namespace policy_live
