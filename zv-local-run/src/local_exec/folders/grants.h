// The stored folder permissions of sessions and the keys kept beside them (a project's
// working folder, a session's disconnect mark, the migration mark), and the one-time plan that
// turns the stored grants into a machine policy.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_exec/folders/grant.h"
#include "local_exec/local_exec_error.h"
#include "local_exec/records/exec_record.h"
#include "rt/clock.h"

namespace store {
class SharedStore;
class Store;
}

namespace local_exec {

// The hash that names a project folder to the server; an error text for a folder it cannot name.
using PathHasher = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;

class ExecGrants {
 public:
  // `workdir_changed` is told the project whose working folder was set, so that sessions
  // waiting for a folder are decided again.
  ExecGrants(std::shared_ptr<store::SharedStore> store, std::filesystem::path chats_root, PathHasher hasher,
             std::function<void(std::string_view project_id)> workdir_changed,
             std::shared_ptr<rt::Clock> clock = rt::system_clock());

  std::optional<Grant> grant(std::string_view session_id) const;
  std::vector<std::string> granted_sessions() const;
  // The grant's working folder while it is an existing directory.
  std::optional<std::filesystem::path> granted_workdir(std::string_view session_id) const;

  bool is_disconnected(std::string_view session_id) const;
  void set_disconnected(std::string_view session_id, bool disconnected) const;

  std::optional<std::filesystem::path> project_workdir(std::string_view project_id) const;
  bool has_project_workdir_record(std::string_view project_id) const;
  // The canonical folder and its hash; "FOLDER_UNREADABLE" "folder missing" or
  // "LOCAL_IO" "cannot store workdir".
  std::expected<std::pair<std::filesystem::path, std::string>, LocalExecError> set_project_workdir(
      std::string_view project_id, const std::filesystem::path& path) const;

  void mark_migrated() const;
  void migration_finished();
  // Resumption waits while stored grants have not been migrated, for at most 30 s after start.
  bool migration_pending() const;
  // The plan, or none when the mark is set or no grant decodes; back-fills project working
  // folders from the grants on the way.
  std::optional<PolicyPatch> policy_migration() const;

  const std::filesystem::path& chats_root() const { return chats_root_; }

 private:
  bool migrated_mark() const;

  std::shared_ptr<store::SharedStore> store_;
  std::filesystem::path chats_root_;
  PathHasher hasher_;
  std::function<void(std::string_view)> workdir_changed_;
  std::shared_ptr<rt::Clock> clock_;
  std::int64_t created_mono_ms_;
  std::atomic<bool> finished_{false};
};

}  // namespace local_exec

namespace exec_policy {

inline constexpr std::string_view kPolicyMigrated = "local_exec.policy_migrated";

std::string key_workdir(std::string_view project_id);
std::string key_disconnected(std::string_view session_id);

// The pure planning step: any "machine" grant opens the computer; otherwise the grants'
// folders outside the chats root, each once; none left means the project folder alone.
std::optional<local_exec::PolicyPatch> migrate_plan(const std::vector<local_exec::Grant>& grants,
                                                    const std::filesystem::path& chats_root);

}  // namespace exec_policy

namespace grants {

// "project": the folder as given; "machine": the base folder canonicalised (as given when that
// fails) and "/".
std::vector<std::filesystem::path> scope_roots(local_exec::Scope scope, const std::filesystem::path& folder,
                                               const std::filesystem::path& base);

// The working folder recorded in the session's grant, as stored, while it is an existing
// directory; a store error counts as no grant.
std::optional<std::filesystem::path> granted_workdir(store::SharedStore& store, std::string_view session_id);

// The session's stored grant; a store error or a record that does not decode counts as none.
std::optional<local_exec::Grant> read_grant(store::Store& s, std::string_view session_id);
// Whether the user disconnected the session; a store error counts as not.
bool read_disconnected(store::Store& s, std::string_view session_id);

// Records the session as disconnected by the user, or forgets that it was.
void write_disconnected(store::Store& s, std::string_view session_id, bool disconnected);

}  // namespace grants
