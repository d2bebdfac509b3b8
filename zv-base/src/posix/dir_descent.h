// Opening directories below a trusted one without following a link on the way: the descent
// that every write into a folder named by someone else goes through, so a link made between
// a path's check and its use cannot carry the use out of the folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "posix/unique_fd.h"

namespace posix {

// Why a descent stopped before its end.
enum class DescentStop : std::uint8_t {
  Link = 0,          // a symbolic link where a directory was wanted
  NotDirectory = 1,  // something else, a directory that cannot be entered, or a failed mkdir
  Failed = 2,        // this computer failed (no descriptor or memory left, storage): errno says which
};

// The deepest directory opened and whether every requested one existed (or was made).
struct Descent {
  UniqueFd dir;
  bool complete = false;
};

// Opens `rel` below `root` with open(2) `flags` in one resolution that the kernel refuses on any
// link or escape from `root` (ELOOP, EXDEV); an invalid handle with errno ENOSYS where the kernel
// has no openat2, and the caller walks the path itself.
UniqueFd open_beneath(int root, std::string_view rel, int flags);
// Opens a directory as a handle for the *at calls, links followed (the caller trusts it).
UniqueFd open_dir(const std::filesystem::path& dir);
// Walks `rel` ("/"-separated, no empty, "." or ".." segments) one directory at a time below
// `root` (openat2 beneath it where the kernel has it, else O_NOFOLLOW at each component); with
// `create`, missing directories are made with mode 0777 before the umask.
std::expected<Descent, DescentStop> descend(const UniqueFd& root, std::string_view rel, bool create);
// The status of `name` in `dir` without following a link; false when it cannot be read.
bool lstat_at(int dir, const std::string& name, struct ::stat& st);

}  // namespace posix
