// The current local state of one path, through the target guards.

#include "sync_engine/local_sha.h"

#include <sys/stat.h>

#include "posix/regular_file.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/local_entry.h"
#include "sync_engine/safe_target.h"

namespace sync_engine {

std::expected<std::optional<std::string>, TargetError> local_sha(const std::filesystem::path& root,
                                                                 std::string_view path, std::error_code* io) {
  auto failed = [io](std::error_code err) {
    if (io) *io = err;
    return std::unexpected(TargetError::Io);
  };
  auto target = safe_target(root, path);
  if (!target && target.error() == TargetError::Io) return failed(std::error_code(errno, std::system_category()));
  if (!target) return std::unexpected(target.error());
  struct ::stat st{};
  if (::lstat(target->c_str(), &st) != 0) {
    if (is_local_failure(errno)) return failed(std::error_code(errno, std::system_category()));
    return std::optional<std::string>();
  }
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>(std::string(kDirMarker));
  if (!S_ISREG(st.st_mode)) return std::unexpected(TargetError::NotADirectory);
  auto hashed = hash_file(*target);
  // An errno in either category: the open reports its own as generic, the read as system.
  if (!hashed && !posix::is_not_regular(hashed.error()) && is_local_failure(hashed.error().value())) {
    return failed(hashed.error());
  }
  if (!hashed) return std::unexpected(TargetError::NotADirectory);
  return std::optional<std::string>(std::move(hashed->sha256));
}

bool file_on_the_way(const std::filesystem::path& root, std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    struct ::stat st{};
    if (::lstat((root / std::string(path.substr(0, slash))).c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return false;
}

}  // namespace sync_engine
