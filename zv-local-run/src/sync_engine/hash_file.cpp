// Streaming file hash through one fixed buffer, from a descriptor checked to be a regular file.

#include "sync_engine/hash_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "digest/sha256.h"
#include "private_key.h"

namespace sync_engine {

namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sync_engine.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory c;
  return c;
}

}  // namespace

std::error_code not_regular() { return std::error_code(1, not_regular_category()); }

bool is_not_regular(const std::error_code& ec) { return ec == not_regular(); }

std::expected<posix::UniqueFd, std::error_code> open_regular(const std::filesystem::path& file, struct ::stat& st) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; it changes nothing for
  // the reads of a regular file.
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno == ELOOP) return std::unexpected(not_regular());
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  return fd;
}

std::expected<FileHash, std::error_code> hash_file(const std::filesystem::path& file) {
  FileHash out;
  auto fd = open_regular(file, out.st);
  if (!fd) return std::unexpected(fd.error());
  zv_sync::Sha256 sha;
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) break;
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
