// Streaming file hash through one fixed buffer, from a descriptor checked to be a regular file.

#include "sync_engine/hash_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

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

std::expected<FileHash, std::error_code> hash_fd(int fd, const struct ::stat& st) {
  FileHash out;
  out.st = st;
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
