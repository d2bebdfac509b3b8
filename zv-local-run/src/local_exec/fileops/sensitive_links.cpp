// The identities of the regular files inside the sensitive locations, kept for the helper as a
// whole: each folder is listed again only when its change time moved (a name made, removed or
// renamed in it moves it, and no user can set it back), so an operation that meets a file with
// several names costs one status call per sensitive folder instead of a walk of them all.

#include "local_exec/fileops/sensitive_links.h"

#include <string>

#include "local_exec/fileops/file_id_index.h"
#include "local_exec/fileops/op_args.h"
#include "local_exec/policy/path_parts.h"

namespace fs = std::filesystem;

namespace exec {
namespace {

FileIdIndex& shared_index() {
  // A guard's locations are a few hundred paths per home folder.
  static FileIdIndex index(SensitiveLinks::kWalkBudget, 4'096);
  return index;
}

}  // namespace

std::optional<local_exec::SensitiveHit> SensitiveLinks::hit(const struct ::stat& st) {
  if (st.st_nlink <= 1 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!guard_ || guard_->mode() == local_exec::SensitiveMode::Allow) return std::nullopt;
  FileIdIndex& index = shared_index();
  const auto& entries = guard_->entries();
  if (!refreshed_) {
    for (const auto& e : entries) index.refresh(e.path);
    refreshed_ = true;
  }
  // The first location, in the guard's order, that holds a name of the file.
  std::optional<local_exec::SensitiveHit> best;
  std::size_t best_at = entries.size();
  for (auto& name : index.names({st.st_dev, st.st_ino})) {
    for (std::size_t i = 0; i < best_at; ++i) {
      if (entries[i].path.native() == name.tree.native()) {
        best = local_exec::SensitiveHit{std::move(name.path), std::string(entries[i].name)};
        best_at = i;
        break;
      }
    }
  }
  return best;
}

std::expected<void, local_exec::OpError> SensitiveLinks::check(const struct ::stat& st, const fs::path& shown) {
  auto h = hit(st);
  if (!h) return {};
  if (guard_->mode() == local_exec::SensitiveMode::Confirm && guard_->confirm(h->path, h->name, guard_->op())) return {};
  return op_fail("path_denied", "敏感位置，按本机策略拒绝访问：" + policy::display(shown));
}

}  // namespace exec
