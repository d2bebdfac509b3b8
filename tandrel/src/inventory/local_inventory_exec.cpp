// The inventory's view of the local exec service, forwarding to it.

#include "inventory/local_inventory_exec.h"

#include "local_exec/local_exec.h"

namespace inventory {

namespace {

// Lets the inventory use the local exec service through the InventoryExec interface alone. Every
// method passes its arguments on to the service, and the few differences in form, such as an
// optional against a pointer, are bridged on the way. The adapter shares ownership of the service,
// which therefore lives at least as long as the adapter does. It never checks the pointer, so the
// factory has to be given a service.
class LocalInventoryExec final : public InventoryExec {
 public:
  explicit LocalInventoryExec(std::shared_ptr<local_exec::LocalExec> exec) : exec_(std::move(exec)) {}

  std::optional<bool> exec_enabled() const override { return exec_->exec_enabled(); }
  void set_exec_enabled(bool on) override { exec_->set_exec_enabled(on); }
  void set_archive_resolver(std::optional<local_exec::ArchiveResolver> resolver) override {
    // The two sides express "no resolver" differently: an empty optional here becomes a null
    // pointer there. A present one is moved, not copied, into a shared object that nobody can
    // change through this pointer.
    exec_->set_archive_resolver(resolver ? std::make_shared<const local_exec::ArchiveResolver>(std::move(*resolver))
                                         : nullptr);
  }
  std::optional<std::filesystem::path> project_workdir(std::string_view project_id) override {
    // The interface takes a view but the service is called with a string, so a copy is made for
    // each lookup.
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
  // Returns nothing even though the service reports a result; that result is deliberately cast
  // away and never reaches the caller.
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

}  // namespace

std::shared_ptr<InventoryExec> inventory_exec(std::shared_ptr<local_exec::LocalExec> exec) {
  return std::make_shared<LocalInventoryExec>(std::move(exec));
}

}  // namespace inventory
