// The exec channel's view of a session, forwarded to its ExecSession.

#include "local_exec/session/exec_session_port.h"

#include "local_exec/exec/executor.h"
#include "local_exec/ops_gate.h"
#include "local_exec/records/exec_records.h"

namespace local_exec {

// Adapts the exec channel's interface to one ExecSession. Most calls pass straight through; others
// translate types at the border, such as the resume terms going in and the policy verdict coming
// out. Killing background work and ending the session go to the session's executor instead. The
// port keeps no state besides the shared pointer, so ports made over the same session see and
// change the same state.
const std::string& ExecSessionPort::session_id() const { return session_->session_id(); }

std::uint64_t ExecSessionPort::attach_with(channel::Frames frames, const channel::ResumeTerms& terms) {
  // ResumeSettings is filled by position, so the two values must stay in the order of its fields.
  return session_->attach_with(std::move(frames), ResumeSettings{terms.retain, terms.resume_requests});
}

void ExecSessionPort::detach(std::uint64_t attach_id) { session_->detach(attach_id); }
// A static call that takes the shared pointer itself, so the callee can keep a share of the
// ownership, which a plain member call would not offer it.
void ExecSessionPort::on_request(const json::Value& frame) { ExecSession::on_request(session_, frame); }
std::size_t ExecSessionPort::on_query(const json::Value& frame) { return session_->on_query(frame); }
bool ExecSessionPort::cancel(const std::string& request_id) { return session_->cancel(request_id); }
void ExecSessionPort::interrupt_running() { session_->interrupt_running(); }
void ExecSessionPort::kill_all_background() { session_->executor()->kill_all_background(); }
void ExecSessionPort::end_session() { session_->executor()->end_session(); }

void ExecSessionPort::set_state_with(ChannelState state, std::optional<std::string> reason,
                                     std::optional<RetryInfo> waiting) {
  session_->set_state_with(state, std::move(reason), std::move(waiting));
}

std::pair<ChannelState, std::optional<std::string>> ExecSessionPort::state() const { return session_->state(); }
channel::PolicyHook ExecSessionPort::policy_hook() const { return session_->policy_hook(); }
void ExecSessionPort::set_policy_hook(channel::PolicyHook hook) { session_->set_policy_hook(std::move(hook)); }
void ExecSessionPort::set_applied_policy(ExecPolicy policy) { session_->set_applied_policy(std::move(policy)); }

PolicyOffer ExecSessionPort::on_policy_changed(const ExecPolicy& policy) {
  switch (session_->on_policy_changed(policy)) {
    case PolicyChange::Unchanged: return PolicyOffer::Unchanged;
    case PolicyChange::AppliedLive: return PolicyOffer::Reapplied;
    case PolicyChange::ReconnectRequested: return PolicyOffer::Reconnect;
  }
  // Reached only for a value outside the three enumerators. The switch has no default, so that
  // compilers can warn when PolicyChange gains a value.
  return PolicyOffer::Unchanged;
}

channel::RequestGate ExecSessionPort::make_gate(const std::vector<std::string>& roles,
                                                const std::optional<std::vector<std::string>>& ops_allow,
                                                bool dispatch_off) {
  std::optional<OpsGate> gate = OpsGate::create(roles, ops_allow);
  // Roles for which create gives no gate get an empty RequestGate.
  if (!gate) return {};
  // Must come before the move below: the lambda is not mutable, so its captured gate is const and
  // the switch stays as set here.
  gate->set_disabled(dispatch_off);
  return [gate = std::move(gate)](const json::Value& request) { return OpsGate::deny_frame(gate, request); };
}

// Only the request is recorded; the refusal is ignored, and without a recorder the call does
// nothing.
void ExecSessionPort::rejected(const json::Value& request, const json::Value&) {
  if (auto recorder = session_->recorder()) recorder->rejected(request);
}

std::shared_ptr<RemoteConfirms> ExecSessionPort::confirms() const { return session_->remote_confirms(); }
std::shared_ptr<channel::McpPort> ExecSessionPort::mcp() const { return session_->mcp(); }
void ExecSessionPort::set_mcp(std::shared_ptr<channel::McpPort> host) { session_->set_mcp(std::move(host)); }
std::optional<std::string> ExecSessionPort::host_stop() const { return session_->host_stop(); }
void ExecSessionPort::set_host_stop(std::string reason) { session_->set_host_stop(std::move(reason)); }
bool ExecSessionPort::going_away() const { return session_->going_away(); }
void ExecSessionPort::mark_stopped_by_cancel() { session_->mark_stopped_by_cancel(); }
bool ExecSessionPort::stopped_by_cancel() const { return session_->stopped_by_cancel(); }
rt::Watch<std::uint64_t>& ExecSessionPort::reconnect_requests() { return session_->reconnect_watch(); }
// Handed out by reference because LocalExec::kick_all raises the number through it to wake an
// offline channel.
rt::Watch<std::uint64_t>& ExecSessionPort::kicks() { return session_->kicks(); }

}  // namespace local_exec
