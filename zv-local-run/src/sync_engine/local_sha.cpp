// The current local state of one path, through the target guards.

#include "sync_engine/local_sha.h"

#include <sys/stat.h>

#include "posix/regular_file.h"
#include "rt/runtime.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/local_entry.h"
#include "sync_engine/safe_target.h"

namespace sync_engine {

std::expected<std::optional<std::string>, TargetError> local_sha(const std::filesystem::path& root,
                                                                 std::string_view path, std::error_code* io,
                                                                 std::optional<CheckedTarget>* checked,
                                                                 std::optional<FileStamp>* stamp) {
  auto target = check_target(root, path);
  if (!target && target.error() == TargetError::Io) {
    if (io) *io = std::error_code(errno, std::system_category());
    return std::unexpected(TargetError::Io);
  }
  if (!target) return std::unexpected(target.error());
  auto state = local_sha_of(*target, io, nullptr, stamp);
  if (checked) *checked = std::move(*target);
  return state;
}

std::expected<std::optional<std::string>, TargetError> local_sha_of(const CheckedTarget& target, std::error_code* io,
                                                                    const KnownDigest* known, std::optional<FileStamp>* stamp) {
  auto failed = [io](std::error_code err) {
    if (io) *io = err;
    return std::unexpected(TargetError::Io);
  };
  // A parent missing at the check (or the folder): nothing was there. What folders made since
  // may hold is left to the next look, never read through folders no check has passed.
  if (!target.dir.ok()) return std::optional<std::string>();
  if (!target.leaf_read) {
    if (is_local_failure(target.leaf_errno)) return failed(std::error_code(target.leaf_errno, std::system_category()));
    return std::optional<std::string>();
  }
  const struct ::stat& st = target.leaf;
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>(std::string(kDirMarker));
  if (!S_ISREG(st.st_mode)) return std::unexpected(TargetError::NotADirectory);
  // Read through the held directory: the name is opened where it was looked at.
  auto hashed = [&]() -> std::expected<FileHash, std::error_code> {
    auto opened = posix::open_regular_at(target.dir.get(), target.name.c_str());
    if (!opened) return std::unexpected(opened.error());
    // Judged by the descriptor opened, not by the name.
    if (known && known->stamp.holds(opened->st)) return FileHash{known->sha256, {}, opened->st, known->stamp};
    return hash_fd(opened->fd.get(), opened->st);
  }();
  // An errno in either category: the open reports its own as generic, the read as system.
  if (!hashed && !posix::is_not_regular(hashed.error()) && is_local_failure(hashed.error().value())) {
    return failed(hashed.error());
  }
  if (!hashed) return std::unexpected(TargetError::NotADirectory);
  if (stamp) *stamp = hashed->stamp;
  return std::optional<std::string>(std::move(hashed->sha256));
}

namespace {

// Up to this size a file is read where it is asked for: the trip to another thread and back
// costs about as much.
constexpr off_t kInlineBytes = 65'536;

bool large_file(const CheckedTarget& t) { return t.dir.ok() && t.leaf_read && S_ISREG(t.leaf.st_mode) && t.leaf.st_size > kInlineBytes; }

LocalLook look(CheckedTarget target, const std::optional<KnownDigest>& known) {
  LocalLook out;
  out.state = local_sha_of(target, &out.io, known ? &*known : nullptr, &out.stamp);
  out.checked = std::move(target);
  return out;
}

}  // namespace

boost::asio::awaitable<LocalLook> look_local(std::filesystem::path root, std::string path,
                                             std::optional<KnownDigest> known) {
  // The check opens every folder on the way, each of which may wait on the disk: on the
  // blocking pool, with the look that follows it.
  auto looking = rt::spawn_blocking([root = std::move(root), path = std::move(path), known = std::move(known)] {
    auto target = check_target(root, path);
    if (!target) {
      LocalLook out;
      if (target.error() == TargetError::Io) out.io = std::error_code(errno, std::system_category());
      out.state = std::unexpected(target.error());
      return out;
    }
    return look(std::move(*target), known);
  });
  co_return co_await std::move(looking);
}

boost::asio::awaitable<LocalLook> look_again(CheckedTarget target, std::optional<KnownDigest> known) {
  if (!large_file(target)) co_return look(std::move(target), known);
  auto reading = rt::spawn_blocking([target = std::move(target), known = std::move(known)]() mutable {
    return look(std::move(target), known);
  });
  co_return co_await std::move(reading);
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
