// A cloud session's request state as its exec channel reaches it: the channel's view of an
// ExecSession, with the dispatch gate and the recording of refused requests.
#pragma once

#include <memory>

#include "local_exec/channel/channel_session.h"
#include "local_exec/session/exec_session.h"

namespace local_exec {

class ExecSessionPort final : public channel::ChannelSession {
 public:
  explicit ExecSessionPort(std::shared_ptr<ExecSession> session) : session_(std::move(session)) {}

  const std::shared_ptr<ExecSession>& session() const { return session_; }

  const std::string& session_id() const override;
  std::uint64_t attach_with(channel::Frames frames, const channel::ResumeTerms& terms) override;
  void detach(std::uint64_t attach_id) override;
  void on_request(const json::Value& frame) override;
  std::size_t on_query(const json::Value& frame) override;
  bool cancel(const std::string& request_id) override;
  void interrupt_running() override;
  void kill_all_background() override;
  void end_session() override;
  void set_state_with(ChannelState state, std::optional<std::string> reason,
                      std::optional<RetryInfo> waiting) override;
  std::pair<ChannelState, std::optional<std::string>> state() const override;
  channel::PolicyHook policy_hook() const override;
  void set_applied_policy(ExecPolicy policy) override;
  PolicyOffer on_policy_changed(const ExecPolicy& policy) override;
  // An OpsGate for dispatch-only roles, disabled when the open answer's policy switched
  // dispatch off; none for other roles.
  channel::RequestGate make_gate(const std::vector<std::string>& roles,
                                 const std::optional<std::vector<std::string>>& ops_allow, bool dispatch_off) override;
  void rejected(const json::Value& request, const json::Value& refusal) override;
  std::shared_ptr<RemoteConfirms> confirms() const override;
  std::shared_ptr<channel::McpPort> mcp() const override;
  void set_mcp(std::shared_ptr<channel::McpPort> host) override;
  void set_policy_hook(channel::PolicyHook hook) override;
  std::optional<std::string> host_stop() const override;
  void set_host_stop(std::string reason) override;
  bool going_away() const override;
  void mark_stopped_by_cancel() override;
  bool stopped_by_cancel() const override;
  rt::Watch<std::uint64_t>& reconnect_requests() override;
  rt::Watch<std::uint64_t>& kicks() override;

 private:
  std::shared_ptr<ExecSession> session_;
};

}  // namespace local_exec
