// Streaming file hash through one fixed buffer.

#include "sync_engine/hash_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "digest/sha256.h"
#include "private_key.h"

namespace sync_engine {

std::expected<FileHash, std::error_code> hash_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  zv_sync::Sha256 sha;
  FileHash out;
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    const std::string_view block(buf.data(), static_cast<std::size_t>(n));
    sha.update(block);
    if (out.head.size() < zv_filter::kHeadBytes) out.head += block.substr(0, zv_filter::kHeadBytes - out.head.size());
  }
  ::close(fd);
  out.sha256 = sha.hex_digest();
  return out;
}

bool is_binary(std::string_view head) {
  return head.substr(0, zv_filter::kHeadBytes).find('\0') != std::string_view::npos;
}

}  // namespace sync_engine
