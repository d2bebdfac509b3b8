// Target checks over directory handles.

#include "sync_engine/safe_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "conflict/project_path.h"
#include "fold.h"
#include "unicode/text.h"
#include "sync_engine/path_parts.h"

namespace sync_engine {

// Resolves project paths below a folder's root through directory handles, to inspect a target,
// open a source or create parents, and names file-system errors. The three path checks share one
// order: the path's text is judged first, then repositories on the way, then the directories are
// walked from the root handle. safe_target keeps only the joined path of check_target, whose other
// results let a caller go on through the same handle. open_source also reports the system error
// behind an Io refusal.
std::expected<CheckedTarget, TargetError> check_target(const std::filesystem::path& root, std::string_view path) {
  if (!conflict::validate_project_path(path)) return std::unexpected(TargetError::InvalidPath);
  if (!unicode::is_utf8(path) || zv_filter::has_vcs_segment(path)) return std::unexpected(TargetError::OutsideFolder);
  CheckedTarget t;
  t.joined = root / std::filesystem::path(std::string(path));
  t.name = std::string(name_part(path));
  const UniqueFd root_fd = target_detail::open_root(root);
  // errno still belongs to open_root here, so nothing may be called in between. A failure of this
  // computer must not pass for a missing root, which the next line accepts.
  if (!root_fd.ok() && is_local_failure(errno)) return std::unexpected(TargetError::Io);
  if (!root_fd.ok()) return t;  // nothing of the path exists yet
  if (target_detail::inside_repository(root_fd, path)) return std::unexpected(TargetError::OutsideFolder);
  auto descent = target_detail::descend(root_fd, dir_part(path), false);
  if (!descent) return std::unexpected(descent.error());
  // When a parent is missing, dir stays empty and leaf_errno stays 0. A missing leaf in an
  // existing directory instead leaves dir held and leaf_errno at ENOENT.
  if (descent->complete) {
    t.leaf_read = target_detail::lstat_at(descent->dir.get(), t.name, t.leaf);
    t.leaf_errno = t.leaf_read ? 0 : errno;
    if (t.leaf_read && S_ISLNK(t.leaf.st_mode)) return std::unexpected(TargetError::SymbolicLink);
    t.dir = std::move(descent->dir);
  }
  return t;
}

std::expected<std::filesystem::path, TargetError> safe_target(const std::filesystem::path& root,
                                                              std::string_view path) {
  auto t = check_target(root, path);
  if (!t) return std::unexpected(t.error());
  return std::move(t->joined);
}

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before fstat can turn it
// down. O_NOFOLLOW makes a link as the last segment fail with ELOOP.
constexpr int kSourceFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

}  // namespace

std::expected<posix::RegularFile, TargetError> open_source(const UniqueFd& root, std::string_view path,
                                                           std::error_code& io) {
  if (!conflict::validate_project_path(path)) return std::unexpected(TargetError::InvalidPath);
  if (!unicode::is_utf8(path) || zv_filter::has_vcs_segment(path)) return std::unexpected(TargetError::OutsideFolder);
  // The handle was opened by the caller, so errno says nothing about it now and ENOENT is set by
  // hand.
  if (!root.ok()) {
    io = std::error_code(ENOENT, std::generic_category());
    return std::unexpected(TargetError::Io);
  }
  if (target_detail::inside_repository(root, path)) return std::unexpected(TargetError::OutsideFolder);
  posix::RegularFile f;
  f.fd = posix::open_beneath(root.get(), path, kSourceFlags);
  // Only ENOSYS, a missing system call, leads to the walk by hand; any other error is the answer
  // for this path. Both ways then share the error handling below.
  if (!f.fd.ok() && errno == ENOSYS) {
    // One directory at a time without following links, then the file itself without a final link.
    auto descent = target_detail::descend(root, dir_part(path), false);
    if (!descent) {
      if (descent.error() == TargetError::Io) io = std::error_code(errno, std::generic_category());
      return std::unexpected(descent.error());
    }
    if (!descent->complete) {
      io = std::error_code(ENOENT, std::generic_category());
      return std::unexpected(TargetError::Io);
    }
    const std::string leaf(name_part(path));
    // Opened relative to the held directory, so renaming a parent after the descent cannot lead
    // elsewhere.
    f.fd = UniqueFd(::openat(descent->dir.get(), leaf.c_str(), kSourceFlags));
  }
  if (!f.fd.ok()) {
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    // A link on the way or at the end, a way out of the folder, a file where a folder was wanted.
    if (err == ELOOP) return std::unexpected(TargetError::SymbolicLink);
    if (err == EXDEV) return std::unexpected(TargetError::OutsideFolder);
    if (err == ENOTDIR) return std::unexpected(TargetError::NotADirectory);
    io = std::error_code(err, std::generic_category());
    return std::unexpected(TargetError::Io);
  }
  // Asks the descriptor, not the path, so the status belongs to the very file that will be read.
  if (::fstat(f.fd.get(), &f.st) != 0) {
    io = std::error_code(errno, std::generic_category());
    return std::unexpected(TargetError::Io);
  }
  // A read-only open also succeeds on a directory, so it is turned away here.
  if (!S_ISREG(f.st.st_mode)) {
    io = posix::not_regular();
    return std::unexpected(TargetError::Io);
  }
  return f;
}

std::expected<void, TargetError> ensure_parent(const std::filesystem::path& root, std::string_view path) {
  if (zv_filter::has_vcs_segment(path)) return std::unexpected(TargetError::OutsideFolder);
  // The parents, without empty or "." segments; ".." would climb out of the folder.
  std::string parents;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // What follows the last slash is never added: "a/./b//c.txt" gives "a/b", and "c.txt" gives no
    // parents at all.
    if (slash == std::string_view::npos) break;
    const std::string_view seg = path.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::unexpected(TargetError::OutsideFolder);
    if (!parents.empty()) parents += '/';
    parents += seg;
  }
  const UniqueFd root_fd = target_detail::open_root(root);
  // The root itself is not created; here a missing one is an error, while check_target accepts it.
  if (!root_fd.ok()) return std::unexpected(TargetError::NotADirectory);
  if (target_detail::inside_repository(root_fd, parents)) return std::unexpected(TargetError::OutsideFolder);
  auto descent = target_detail::descend(root_fd, parents, true);
  if (!descent) return std::unexpected(descent.error());
  return {};
}

std::string io_kind_text(std::error_code error) {
  // Other categories number their errors in their own way, so a value equal to ENOENT there need
  // not mean "not found".
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return "other error";
  switch (error.value()) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only file system";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "disk quota exceeded";
    case EFBIG:
      return "file too large";
    case EINTR:
      return "operation interrupted";
    case EAGAIN:
      return "operation would block";
    case EINVAL:
      return "invalid input parameter";
    case EILSEQ:
      return "invalid data";
    case ELOOP:
      return "filesystem loop or indirection limit";
    case ENAMETOOLONG:
      return "invalid filename";
    case EBUSY:
      return "resource busy";
    case ETIMEDOUT:
      return "timed out";
    case EXDEV:
      return "cross-device link or rename";
    case ENOMEM:
      return "out of memory";
    case EIO:
      return "input/output error";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    default:
      return "other error";
  }
}

SyncError io_err(std::error_code error) { return SyncError::local_io(io_kind_text(error)); }

}  // namespace sync_engine
