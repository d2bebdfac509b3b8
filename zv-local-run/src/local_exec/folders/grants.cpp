// Typed access to the grant keys of the store, and the grant migration plan.

#include "local_exec/folders/grants.h"

#include <system_error>

#include "local_exec/policy/path_parts.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace local_exec {

namespace {

// Keeps session grants and the keys beside them in a shared store, and turns the grants into one
// policy patch. The ExecGrants methods mostly lock the store for a single call and pass it to the
// free functions in grants, which expect a store that is already locked; grants::granted_workdir
// takes the lock itself. Failed reads give the same answer as an absent key. For migration,
// policy_migration copies the grants out, back-fills project folders and hands the copy to
// migrate_plan, while migration_pending tells whether to keep waiting.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// The start time is read through the member clock_, since the parameter has been moved from by
// then. This relies on clock_ being declared before created_mono_ms_ in the class, because members
// are initialised in declaration order.
ExecGrants::ExecGrants(std::shared_ptr<store::SharedStore> store, fs::path chats_root, PathHasher hasher,
                       std::function<void(std::string_view)> workdir_changed, std::shared_ptr<rt::Clock> clock)
    : store_(std::move(store)),
      chats_root_(std::move(chats_root)),
      hasher_(std::move(hasher)),
      workdir_changed_(std::move(workdir_changed)),
      clock_(std::move(clock)),
      created_mono_ms_(clock_->mono_ms()) {}

std::optional<Grant> ExecGrants::grant(std::string_view session_id) const {
  return grants::read_grant(*store_->lock(), session_id);
}

std::vector<std::string> ExecGrants::granted_sessions() const {
  auto keys = store_->lock()->keys_with_prefix(grants::kGrantPrefix);
  if (!keys) return {};
  return grants::session_ids(*keys);
}

std::optional<fs::path> ExecGrants::granted_workdir(std::string_view session_id) const {
  return grants::granted_workdir(*store_, session_id);
}

bool ExecGrants::is_disconnected(std::string_view session_id) const {
  return grants::read_disconnected(*store_->lock(), session_id);
}

void ExecGrants::set_disconnected(std::string_view session_id, bool disconnected) const {
  grants::write_disconnected(*store_->lock(), session_id, disconnected);
}

// A recorded folder that is not a directory right now reads as none, but its key stays in the
// store. has_project_workdir_record tells that case from a project with no record.
std::optional<fs::path> ExecGrants::project_workdir(std::string_view project_id) const {
  auto got = store_->lock()->get<std::string>(exec_policy::key_workdir(project_id));
  if (!got || !*got || !is_dir(**got)) return std::nullopt;
  return fs::path(**got);
}

bool ExecGrants::has_project_workdir_record(std::string_view project_id) const {
  auto got = store_->lock()->get<std::string>(exec_policy::key_workdir(project_id));
  return got && got->has_value();
}

std::expected<std::pair<fs::path, std::string>, LocalExecError> ExecGrants::set_project_workdir(
    std::string_view project_id, const fs::path& path) const {
  auto missing = [] { return std::unexpected(LocalExecError::make("FOLDER_UNREADABLE", "folder missing")); };
  // A relative path is refused up front; fs::canonical would otherwise resolve it against the
  // process's current directory.
  if (!path.is_absolute() || !is_dir(path)) return missing();
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return missing();
  // The hash is taken before the store is touched, so a folder that cannot be hashed leaves the
  // old record in place.
  auto hash = hasher_(canon);
  if (!hash) return missing();
  {
    auto s = store_->lock();
    if (!s->put(exec_policy::key_workdir(project_id), policy::display(canon)))
      return std::unexpected(LocalExecError::make("LOCAL_IO", "cannot store workdir"));
  }
  // Runs after the block above has released the store lock, and only once the new folder is
  // stored, so the callback can read it through project_workdir.
  if (workdir_changed_) workdir_changed_(project_id);
  return std::pair{std::move(canon), std::move(*hash)};
}

void ExecGrants::mark_migrated() const { (void)store_->lock()->put(exec_policy::kPolicyMigrated, true); }

// Lives in memory only and ends the waiting for this object; mark_migrated writes the mark that
// outlasts the process.
void ExecGrants::migration_finished() { finished_.exchange(true); }

bool ExecGrants::migrated_mark() const {
  auto got = store_->lock()->get<bool>(exec_policy::kPolicyMigrated);
  return got && got->value_or(false);
}

bool ExecGrants::migration_pending() const {
  if (finished_.load()) return false;
  // Whole seconds after integer division: at 29,999 ms the result is 29 and waiting goes on, at
  // 30,000 ms it is 30 and waiting ends.
  if ((clock_->mono_ms() - created_mono_ms_) / 1000 > 29) return false;
  if (migrated_mark()) return false;
  auto keys = store_->lock()->keys_with_prefix(grants::kGrantPrefix);
  // A failed key listing counts as nothing pending, so a store error does not hold up resumption.
  return keys && !keys->empty();
}

std::optional<PolicyPatch> ExecGrants::policy_migration() const {
  std::vector<Grant> found;
  {
    // The lock covers only this block. The loop below calls project_workdir, which locks the store
    // for itself, so the grants are moved into found first.
    auto s = store_->lock();
    auto mark = s->get<bool>(exec_policy::kPolicyMigrated);
    if (mark && mark->value_or(false)) return std::nullopt;
    auto keys = s->keys_with_prefix(grants::kGrantPrefix);
    if (keys) {
      for (const auto& k : *keys) {
        auto g = s->get<Grant>(k);
        if (g && *g) found.push_back(std::move(**g));
      }
    }
  }
  for (const auto& g : found) {
    if (!g.project_id || !g.workdir) continue;
    // The first grant with an existing folder wins for a project: once its folder is stored,
    // project_workdir finds it for later grants. A recorded folder that still exists is not
    // replaced.
    if (!project_workdir(*g.project_id) && is_dir(*g.workdir))
      (void)store_->lock()->put(exec_policy::key_workdir(*g.project_id), *g.workdir);
  }
  return exec_policy::migrate_plan(found, chats_root_);
}

}  // namespace local_exec

namespace exec_policy {

std::string key_workdir(std::string_view project_id) { return "local_exec.workdir." + std::string(project_id); }
std::string key_disconnected(std::string_view session_id) {
  return "local_exec.disconnected." + std::string(session_id);
}

std::optional<local_exec::PolicyPatch> migrate_plan(const std::vector<local_exec::Grant>& grants,
                                                    const fs::path& chats_root) {
  using local_exec::ExecScope;
  if (grants.empty()) return std::nullopt;
  local_exec::PolicyPatch plan;
  plan.exec_enabled = true;
  for (const auto& g : grants) {
    // One machine grant anywhere in the list decides the plan, so this pass finishes before any
    // folder is looked at, and exec_roots is left unset.
    if (g.scope == local_exec::Scope::Machine) {
      plan.exec_scope = ExecScope::Global;
      return plan;
    }
  }
  std::error_code ec;
  fs::path canon = fs::canonical(chats_root, ec);
  if (ec) canon = chats_root;
  std::vector<std::string> kept;
  for (const auto& g : grants) {
    std::vector<std::string> candidates;
    if (g.workdir) candidates.push_back(*g.workdir);
    candidates.insert(candidates.end(), g.roots.begin(), g.roots.end());
    for (auto& c : candidates) {
      // Tested against both spellings of the chats root, because a stored path may go through a
      // symbolic link or be resolved already. With /c linking to /data/c, both /c/x and /data/c/x
      // are dropped.
      if (policy::path_starts_with(c, canon) || policy::path_starts_with(c, chats_root)) continue;
      std::error_code dir_ec;
      if (!fs::is_directory(c, dir_ec)) continue;
      bool dup = false;
      // Compares the text of the paths, keeping first-seen order with a grant's workdir ahead of
      // its roots. Existing folders with workdir /a and roots /a, /b give /a, /b.
      for (const auto& k : kept) dup = dup || k == c;
      if (!dup) kept.push_back(std::move(c));
    }
  }
  // kept must be tested before the next line moves it away.
  plan.exec_scope = kept.empty() ? ExecScope::Project : ExecScope::Custom;
  plan.exec_roots = std::move(kept);
  return plan;
}

}  // namespace exec_policy

namespace grants {

std::vector<fs::path> scope_roots(local_exec::Scope scope, const fs::path& folder, const fs::path& base) {
  if (scope == local_exec::Scope::Project) return {folder};
  std::error_code ec;
  fs::path canon = fs::canonical(base, ec);
  return {ec ? base : canon, fs::path("/")};
}

std::optional<fs::path> granted_workdir(store::SharedStore& store, std::string_view session_id) {
  auto s = store.lock();
  auto got = s->get<local_exec::Grant>(key_grant(session_id));
  if (!got || !*got || !(*got)->workdir) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*(*got)->workdir, ec)) return std::nullopt;
  return fs::path(*(*got)->workdir);
}

std::optional<local_exec::Grant> read_grant(store::Store& s, std::string_view session_id) {
  auto got = s.get<local_exec::Grant>(key_grant(session_id));
  if (!got) return std::nullopt;
  return std::move(*got);
}

bool read_disconnected(store::Store& s, std::string_view session_id) {
  auto got = s.get<bool>(exec_policy::key_disconnected(session_id));
  return got && got->value_or(false);
}

void write_disconnected(store::Store& s, std::string_view session_id, bool disconnected) {
  // Only true is ever stored; reconnecting removes the key, which read_disconnected reads as
  // false.
  if (disconnected) {
    (void)s.put(exec_policy::key_disconnected(session_id), true);
  } else {
    (void)s.remove(exec_policy::key_disconnected(session_id));
  }
}

}  // namespace grants
