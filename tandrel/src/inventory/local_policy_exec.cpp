// The policy task's view of the local exec service, forwarding to it and to the policy's
// live application over its active sessions.

#include "inventory/local_policy_exec.h"

#include "local_exec/local_exec.h"
#include "local_exec/policy_live.h"

namespace inventory {

namespace {

// Drives the local exec service for the policy task, with resumption supplied from outside as a
// function. The other calls go to the service or to the policy_live functions working on it, and
// both the service and the function are held for as long as the adapter lives. The service pointer
// must not be null, but the function may be empty.
class LocalPolicyExec final : public PolicyExec {
 public:
  LocalPolicyExec(std::shared_ptr<local_exec::LocalExec> exec, ResumeAll resume)
      : exec_(std::move(exec)), resume_(std::move(resume)) {}

  std::optional<local_exec::PolicyPatch> policy_migration() override { return exec_->policy_migration(); }
  void set_exec_enabled(bool enabled) override { exec_->set_exec_enabled(enabled); }
  PolicyChangeCounts apply_policy_change(const local_exec::ExecPolicy& policy) override {
    return policy_live::apply_policy_change(*exec_, policy);
  }
  std::size_t stop_exec_channels(std::string_view reason) override {
    return policy_live::stop_exec_channels(*exec_, reason);
  }
  void mark_migrated() override { exec_->mark_migrated(); }
  void migration_finished() override { exec_->migration_finished(); }
  boost::asio::awaitable<void> resume_all() override {
    // An empty function, the factory's default, makes this finish at once with nothing resumed.
    if (!resume_) co_return;
    auto resuming = resume_();
    // The function stays stored in resume_ while its task runs, so captures of a coroutine lambda
    // remain valid as long as the adapter is held.
    co_await std::move(resuming);
  }

 private:
  std::shared_ptr<local_exec::LocalExec> exec_;
  ResumeAll resume_;
};

}  // namespace

std::shared_ptr<PolicyExec> policy_exec(std::shared_ptr<local_exec::LocalExec> exec, ResumeAll resume) {
  return std::make_shared<LocalPolicyExec>(std::move(exec), std::move(resume));
}

}  // namespace inventory
