// Forwarding from the inventory's interfaces to the local exec service.

#include "inventory/local_exec_roles.h"

#include "local_exec/local_exec.h"
#include "local_exec/policy/policy_live.h"

namespace inventory {

namespace {

// Presents one local exec service through the two interfaces the inventory works with: folders,
// grants and switches in one, the policy task's steps in the other. Neither adapter keeps state
// beyond a shared pointer to the service, so adapters built from the same pointer see each other's
// changes, such as the exec switch. The pointer is used without a check, so both factories need a
// non-null service. No locking is added here; calls reach the service just as the callers make
// them.
class LocalInventoryExec final : public InventoryExec {
 public:
  explicit LocalInventoryExec(std::shared_ptr<local_exec::LocalExec> exec) : exec_(std::move(exec)) {}

  std::optional<bool> exec_enabled() const override { return exec_->exec_enabled(); }
  void set_exec_enabled(bool on) override { exec_->set_exec_enabled(on); }
  void set_archive_resolver(std::optional<local_exec::ArchiveResolver> resolver) override {
    // A given resolver is moved into a new shared const object; an empty optional is passed on as
    // a null pointer, the form in which the service is told to remove its resolver.
    exec_->set_archive_resolver(resolver ? std::make_shared<const local_exec::ArchiveResolver>(std::move(*resolver))
                                         : nullptr);
  }
  std::optional<std::filesystem::path> project_workdir(std::string_view project_id) override {
    // The service gets an owned string built from the view, which lives until the call returns.
    return exec_->project_workdir(std::string(project_id));
  }
  std::vector<std::string> granted_sessions() override { return exec_->grants().granted_sessions(); }
  std::optional<local_exec::Grant> grant(const std::string& session_id) override { return exec_->grant(session_id); }
  std::expected<std::pair<local_exec::ExtraDir, std::string>, local_exec::LocalExecError> add_project_extra_dir(
      const std::string& project_id, const std::filesystem::path& path, const std::string& note,
      const std::filesystem::path& project_root) override {
    return exec_->add_project_extra_dir(project_id, path, note, project_root);
  }
  std::expected<void, local_exec::LocalExecError> set_extra_source_id(const std::string& project_id,
                                                                     const std::string& path,
                                                                     const std::string& source_id) override {
    return exec_->set_extra_source_id(project_id, path, source_id);
  }
  std::expected<std::optional<local_exec::ExtraDir>, local_exec::LocalExecError> remove_project_extra_dir(
      const std::string& project_id, const std::string& text) override {
    return exec_->remove_project_extra_dir(project_id, text);
  }
  // The service's result is dropped because the interface returns nothing, so a caller cannot tell
  // from this call whether the folder was put back.
  void restore_project_extra_dir(const std::string& project_id, const local_exec::ExtraDir& dir) override {
    (void)exec_->restore_project_extra_dir(project_id, dir);
  }
  std::vector<local_exec::ExtraDir> project_extra_dirs(const std::string& project_id) override {
    return exec_->project_extra_dirs(project_id);
  }
  void stop_discovery() override { exec_->stop_discovery(); }

 private:
  std::shared_ptr<local_exec::LocalExec> exec_;
};

// The policy task's side of the service. Switch and migration calls go to the service itself,
// while live policy changes and channel stops go to the policy_live functions, which take the
// service by reference; the pointer held here keeps it alive while they run.
class LocalPolicyExec final : public PolicyExec {
 public:
  explicit LocalPolicyExec(std::shared_ptr<local_exec::LocalExec> exec) : exec_(std::move(exec)) {}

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
  // The coroutine frame refers to this adapter without owning it, so the caller has to hold the
  // adapter until the task ends. What the service's own resume_all yields is discarded.
  boost::asio::awaitable<void> resume_all() override {
    auto resuming = exec_->resume_all();
    (void)co_await std::move(resuming);
  }

 private:
  std::shared_ptr<local_exec::LocalExec> exec_;
};

}  // namespace

std::shared_ptr<InventoryExec> inventory_exec(std::shared_ptr<local_exec::LocalExec> exec) {
  return std::make_shared<LocalInventoryExec>(std::move(exec));
}

std::shared_ptr<PolicyExec> policy_exec(std::shared_ptr<local_exec::LocalExec> exec) {
  return std::make_shared<LocalPolicyExec>(std::move(exec));
}

}  // namespace inventory
