// The guards of every access to a synced folder: where a project path may be written,
// creating its parents, and how file-system errors become sync failures.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "posix/regular_file.h"
#include "sync_engine/sync_error.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

// root joined with path, when the path is a valid project path outside repository metadata
// (".git", ".hg", ".svn", or a folder that git opens as a repository, or would once the path
// is there) whose existing directories are real directories (no link anywhere, the target
// included) below the root. Only reads the file system; writers go through TargetDir, which
// holds the checked directories open.
std::expected<std::filesystem::path, TargetError> safe_target(const std::filesystem::path& root, std::string_view path);

// What safe_target found on the way, for a look at the path that follows at once through the
// same handles rather than the path again.
struct CheckedTarget {
  std::filesystem::path joined;
  UniqueFd dir;      // the directory the path lies in, when every parent exists
  std::string name;  // the path's last segment
  bool leaf_read = false;  // lstat of `name` in `dir` succeeded: `leaf` holds it
  struct ::stat leaf {};
  int leaf_errno = 0;  // why it did not, when `dir` is held
};
std::expected<CheckedTarget, TargetError> check_target(const std::filesystem::path& root, std::string_view path);

// Opens the regular file at `path` for reading below `root`, a handle of the folder held open by
// the caller, with the checks of safe_target: a valid project path outside repository metadata,
// no link on the way or at its end, nothing outside the folder. The last three are the kernel's
// in one resolution where it has openat2, so a link made after the check cannot redirect the
// read. A refusal of kind Io (not found, not a regular file, this computer failing) leaves its
// error in `io`.
std::expected<posix::RegularFile, TargetError> open_source(const UniqueFd& root, std::string_view path,
                                                           std::error_code& io);

// Makes the missing parent directories of path, one level at a time, never through a link
// and never into repository metadata.
std::expected<void, TargetError> ensure_parent(const std::filesystem::path& root, std::string_view path);

// A local_io failure whose text is the short name of the error's kind.
SyncError io_err(std::error_code error);
// That short name: "not found", "permission denied", ... ("other error" for the rest).
std::string io_kind_text(std::error_code error);

}  // namespace sync_engine
