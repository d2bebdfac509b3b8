// Streaming file hash through one fixed buffer, from a descriptor checked to be a regular file.

#include "sync_engine/hash_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "digest/sha256.h"
#include "posix/regular_file.h"
#include "private_key.h"

namespace sync_engine {

std::expected<posix::UniqueFd, std::error_code> open_regular(const std::filesystem::path& file, struct ::stat& st) {
  auto opened = posix::open_regular(file);
  if (!opened) return std::unexpected(opened.error());
  st = opened->st;
  return std::move(opened->fd);
}

std::expected<FileHash, std::error_code> hash_file(const std::filesystem::path& file) {
  struct ::stat st{};
  auto fd = open_regular(file, st);
  if (!fd) return std::unexpected(fd.error());
  return hash_fd(fd->get(), st);
}

namespace {

// A write this long after the last one moves the modification time on every file system we
// meet, the coarsest (FAT) keeping it in steps of two seconds.
constexpr std::int64_t kSettledNs = 3'000'000'000;

std::int64_t ns_of(const struct ::timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool same_time(const struct ::timespec& a, const struct ::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::optional<FileStamp> FileStamp::of(const struct ::stat& st, const struct ::timespec& read_from) {
  if (ns_of(read_from) - ns_of(st.st_mtim) < kSettledNs) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::holds(const struct ::stat& st, bool renamed) const {
  return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size && same_time(st.st_mtim, mtime) &&
         (renamed || same_time(st.st_ctim, ctime));
}

std::expected<FileHash, std::error_code> hash_fd(int fd, const struct ::stat& st) {
  FileHash out;
  out.st = st;
  struct ::timespec read_from {};
  ::clock_gettime(CLOCK_REALTIME, &read_from);
  out.stamp = FileStamp::of(st, read_from);
  zv_sync::Sha256 sha;
  std::array<char, 65536> buf;
  // The file as fstat saw it: one that a writer keeps growing is not followed without end, and
  // a caller that checks the state again sees that it changed.
  for (off_t at = 0; at < st.st_size;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), st.st_size - at));
    const ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    at += n;
    const std::string_view block(buf.data(), static_cast<std::size_t>(n));
    sha.update(block);
    if (out.head.size() < zv_filter::kHeadBytes) out.head += block.substr(0, zv_filter::kHeadBytes - out.head.size());
  }
  out.sha256 = sha.hex_digest();
  return out;
}

bool is_binary(std::string_view head) {
  return head.substr(0, zv_filter::kHeadBytes).find('\0') != std::string_view::npos;
}

}  // namespace sync_engine
