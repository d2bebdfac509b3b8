// Directory-handle descent (the shared one, its stops told as sync's target errors), exclusive
// temporaries and in-directory renames.

#include "sync_engine/target_dir.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "conflict/project_path.h"
#include "encoding/hex_lower.h"
#include "fold.h"
#include "repo_layout.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/scan.h"
#include "unicode/text.h"

namespace sync_engine {

namespace target_detail {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

UniqueFd open_root(const std::filesystem::path& root) { return posix::open_dir(root); }

bool lstat_at(int dir, const std::string& name, struct ::stat& st) { return posix::lstat_at(dir, name, st); }

std::expected<Descent, TargetError> descend(const UniqueFd& root, std::string_view rel, bool create) {
  auto d = posix::descend(root, rel, create);
  if (!d) {
    switch (d.error()) {
      case posix::DescentStop::Link: return std::unexpected(TargetError::SymbolicLink);
      case posix::DescentStop::Failed: return std::unexpected(TargetError::Io);
      default: return std::unexpected(TargetError::NotADirectory);
    }
  }
  return std::move(*d);
}

bool inside_repository(const UniqueFd& root, std::string_view path) {
  if (!root.ok()) return false;
  // Each folder on the way is looked at through its path from the root rather than a handle of
  // its own: three look-ups for a file two folders down instead of seven calls. A folder that
  // does not exist yet has no entries to look up, and gains only this path's one: no repository.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (zv_filter::marks_at(root.get(), seg, path.substr(0, start)).opens_as_repository()) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace target_detail

bool is_local_failure(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

std::string temp_name() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    for (auto& b : random) b = static_cast<unsigned char>(::random());  // still unique enough with O_EXCL
  }
  return std::string(kTempPrefix) + hex_lower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

TempFile::~TempFile() {
  if (committed_ || !dir_ || !dir_->ok()) return;
  // Only our own file goes: a name that now holds another version (given to it by an exchange)
  // keeps it.
  struct ::stat mine{};
  struct ::stat there{};
  if (file_.ok() && ::fstat(file_.get(), &mine) == 0 &&
      ::fstatat(dir_->get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      (mine.st_ino != there.st_ino || mine.st_dev != there.st_dev)) {
    return;
  }
  ::unlinkat(dir_->get(), name_.c_str(), 0);
}

std::expected<void, std::error_code> TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<TargetDir, TargetError> TargetDir::open(const std::filesystem::path& root, std::string_view path,
                                                      std::error_code* io) {
  if (!conflict::validate_project_path(path)) return std::unexpected(TargetError::InvalidPath);
  if (!unicode::is_utf8(path) || zv_filter::has_vcs_segment(path)) return std::unexpected(TargetError::OutsideFolder);
  // A failure of this computer (no descriptor left, no memory) is told as such, never as a
  // refusal of the path.
  auto failed = [io](int err) {
    if (io) *io = std::error_code(err, std::system_category());
    return std::unexpected(TargetError::Io);
  };
  const UniqueFd root_fd = target_detail::open_root(root);
  if (!root_fd.ok() && is_local_failure(errno)) return failed(errno);
  if (!root_fd.ok() || target_detail::inside_repository(root_fd, path)) return std::unexpected(TargetError::OutsideFolder);
  const std::string_view parent = dir_part(path);
  std::string name(name_part(path));
  auto descent = target_detail::descend(root_fd, parent, true);
  if (!descent && descent.error() == TargetError::Io) return failed(errno);
  if (!descent) return std::unexpected(descent.error());
  if (!descent->dir.ok()) return failed(errno);
  struct ::stat st{};
  if (target_detail::lstat_at(descent->dir.get(), name, st) && S_ISLNK(st.st_mode)) {
    return std::unexpected(TargetError::SymbolicLink);
  }
  return TargetDir(std::make_shared<const UniqueFd>(std::move(descent->dir)), std::move(name));
}

Receiving open_receiving(const std::filesystem::path& root, std::string_view path, std::optional<TargetDir> held) {
  std::error_code io;
  auto dir = held ? std::expected<TargetDir, TargetError>(std::move(*held)) : TargetDir::open(root, path, &io);
  auto temp = dir ? dir->create_temp() : std::expected<TempFile, std::error_code>(std::unexpected(std::error_code()));
  return Receiving{std::move(dir), io, std::move(temp)};
}

std::expected<TempFile, std::error_code> TargetDir::create_temp() const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = temp_name();
    UniqueFd file(::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.ok()) return TempFile(dir_, std::move(file), std::move(name));
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> TargetDir::commit_as(TempFile& temp, const std::string& name,
                                                          bool noreplace) const {
  if (::renameat2(temp.dir_fd(), temp.name().c_str(), fd(), name.c_str(), noreplace ? RENAME_NOREPLACE : 0) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  temp.committed();
  return {};
}

}  // namespace sync_engine
