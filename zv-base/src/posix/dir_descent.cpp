// Directory-handle descent: openat2 beneath the root where the kernel has it, else one
// O_NOFOLLOW component at a time.

#include "posix/dir_descent.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

namespace posix {
namespace {

// Opens a directory below a root handle while refusing symbolic links on the way. descend first
// tries a single openat2 call, and if that fails for any reason it walks the path segment by
// segment, which also lets it create missing directories and say why it stopped. These flags give
// handles that serve as anchors for further *at calls, not for reading entries.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Set once the kernel answers ENOSYS and never cleared, so later calls skip the system call.
// Relaxed order is enough, since the flag guards no other data.
std::atomic<bool> g_no_openat2{false};

// Why `name` in `dir` could not be opened as a directory; nullopt when it does not exist.
std::optional<DescentStop> classify(int dir, const std::string& name) {
  struct ::stat st{};
  if (!lstat_at(dir, name, st)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return DescentStop::Link;
  return DescentStop::NotDirectory;  // a directory we may not enter cannot hold the target
}

// Errors of this computer rather than of the path.
bool resource_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOSPC || err == EDQUOT || err == EIO ||
         err == ENOBUFS;
}

}  // namespace

UniqueFd open_beneath(int root, std::string_view rel, int flags) {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    // Sets the errno the system call would have given, so callers see the same failure either way.
    errno = ENOSYS;
    return UniqueFd();
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string path(rel);
  const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

UniqueFd open_dir(const std::filesystem::path& dir) { return UniqueFd(::open(dir.c_str(), kDirFlags)); }

bool lstat_at(int dir, const std::string& name, struct ::stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<Descent, DescentStop> descend(const UniqueFd& root, std::string_view rel, bool create) {
  if (rel.empty()) {
    // An empty path means the root itself; the duplicate gives the result its own descriptor,
    // apart from the caller's.
    UniqueFd dup(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup.ok()) return std::unexpected(DescentStop::Failed);
    return Descent{std::move(dup), true};
  }
  if (UniqueFd fast = open_beneath(root.get(), rel, kDirFlags); fast.ok()) return Descent{std::move(fast), true};
  UniqueFd cur(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) return std::unexpected(DescentStop::Failed);
  std::size_t start = 0;
  // For "a/b" (size 3) start goes 0, 2, 4: the last segment ends at the size, and the step past it
  // ends the loop.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string seg(rel.substr(start, slash - start));
    start = slash + 1;
    UniqueFd next(::openat(cur.get(), seg.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next.ok() && errno == ENOENT && create) {
      // EEXIST is no failure: someone else may have made the name meanwhile, and the open below
      // judges what is there.
      if (::mkdirat(cur.get(), seg.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(resource_error(errno) ? DescentStop::Failed : DescentStop::NotDirectory);
      }
      next = UniqueFd(::openat(cur.get(), seg.c_str(), kDirFlags | O_NOFOLLOW));
    }
    // Must come before classify, whose own lstat can overwrite errno and would blame the path for
    // a shortage.
    if (!next.ok() && resource_error(errno)) return std::unexpected(DescentStop::Failed);
    if (!next.ok()) {
      const std::optional<DescentStop> why = classify(cur.get(), seg);
      if (!why) {
        if (create) return std::unexpected(DescentStop::NotDirectory);
        // Without create, a missing segment is no error: the caller gets the deepest directory
        // reached, marked incomplete.
        return Descent{std::move(cur), false};
      }
      return std::unexpected(*why);
    }
    cur = std::move(next);
  }
  return Descent{std::move(cur), true};
}

}  // namespace posix
