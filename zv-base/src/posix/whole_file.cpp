// Whole-file reads and writes with open(2) and O_CLOEXEC.

#include "posix/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "posix/unique_fd.h"

namespace posix {

namespace {

// Both functions loop until done, retrying calls a signal interrupted; other failures become an
// error code, taken from errno before the descriptor's destructor can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return std::unexpected(last_error());
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    // With a limit of 100000 and full reads, this asks for 65536 bytes, then 34464.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  // The old content is gone from here on, so a later failure leaves the file empty or partly
  // written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.ok()) return std::unexpected(last_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can report a delayed write error, which the destructor would drop; release keeps it
  // from closing twice.
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace posix
