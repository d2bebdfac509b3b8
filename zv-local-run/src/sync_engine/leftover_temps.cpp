// Removing our leftover temporaries through held directory handles.

#include "sync_engine/leftover_temps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/log.h"
#include "posix/dir_descent.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/scan.h"
#include "walk.h"

namespace sync_engine {

namespace {

// True for an empty string too, so the caller has to check the length itself.
bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view id = name.substr(kTempPrefix.size());
  // The length must match exactly: the prefix with 31 digits, or with an upper-case "A" among 32,
  // is not ours and stays on disk.
  return id.size() == 32 && lower_hex(id);
}

std::size_t remove_leftover_temps(const std::filesystem::path& root, std::span<const std::string> paths) {
  if (paths.empty()) return 0;
  const posix::UniqueFd root_fd = posix::open_dir(root);
  if (!root_fd.ok()) return 0;
  std::size_t removed = 0;
  for (const std::string& path : paths) {
    const std::string name(name_part(path));
    // Callers may pass any path, so the name is tested here again before anything is unlinked.
    if (!is_temp_name(name)) continue;
    auto d = posix::descend(root_fd, dir_part(path), false);
    if (!d || !d->complete) continue;
    struct ::stat st{};
    // Status and unlink go through the same held directory, so a parent folder renamed or swapped
    // in between cannot redirect the removal. A link under a temporary's name shows as a link
    // here, fails the regular-file test and stays.
    if (::fstatat(d->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(d->dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) logging::info("sync", "leftover temporary files removed", {{"files", removed}});
  return removed;
}

std::size_t sweep_leftover_temps(const std::filesystem::path& root) {
  auto listed = zv_filter::walk(root, false);
  if (!listed) return 0;
  std::vector<std::string> temps;
  for (std::string& path : *listed) {
    // Chosen by name alone; the file type is checked at removal.
    if (is_temp_name(name_part(path))) {
      temps.push_back(std::move(path));
    }
  }
  return remove_leftover_temps(root, temps);
}

}  // namespace sync_engine
