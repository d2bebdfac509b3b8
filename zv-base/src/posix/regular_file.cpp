// Opening regular files by descriptor, without links or waits, and reading them within a bound.

#include "posix/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "rt/string_read_buffer.h"

namespace posix {

namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "posix.regular_file"; }
  std::string message(int) const override { return "not a regular file"; }
};

const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory c;
  return c;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr std::size_t kStep = 65536;

// Reads until the end or until `want` bytes are in `out`, straight into the string: first the
// room for what the file says it holds and one byte more (to see its end, or that it grew),
// then growing in steps, the room left unwritten for the reads to fill.
std::error_code read_into(int fd, std::string& out, std::size_t want, std::size_t expected) {
  std::size_t got = 0;
  rt::resize_for_read(out, std::min(want, expected > 0 ? expected + 1 : kStep));
  for (;;) {
    if (got == out.size()) {
      if (got == want) break;
      rt::resize_for_read(out, got + std::min(want - got, std::max(got, kStep)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return {};
}

std::size_t size_of(const RegularFile& file) {
  return file.st.st_size > 0 ? static_cast<std::size_t>(file.st.st_size) : 0;
}

}  // namespace

std::error_code not_regular() { return {1, not_regular_category()}; }

// By the category's address: no call is made on whatever category `ec` carries.
bool is_not_regular(const std::error_code& ec) { return &ec.category() == &not_regular_category() && ec.value() == 1; }

std::error_code too_large() { return std::make_error_code(std::errc::file_too_large); }

std::expected<RegularFile, std::error_code> open_regular_at(int dir, const char* name, FinalLink link) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (and reading a regular file is the
  // same either way); O_NOCTTY: a terminal put in place never becomes ours.
  RegularFile f;
  const int nofollow = link == FinalLink::Follow ? 0 : O_NOFOLLOW;
  f.fd = UniqueFd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow));
  if (!f.fd.ok()) {
    if (errno == ELOOP) return std::unexpected(not_regular());
    return std::unexpected(last_error());
  }
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(f.st.st_mode)) return std::unexpected(not_regular());
  return f;
}

std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path, FinalLink link) {
  return open_regular_at(AT_FDCWD, path.c_str(), link);
}

std::expected<std::string, std::error_code> read_bounded(const RegularFile& file, std::size_t limit) {
  if (size_of(file) > limit) return std::unexpected(too_large());
  std::string out;
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  if (auto ec = read_into(file.fd.get(), out, want, size_of(file))) return std::unexpected(ec);
  if (out.size() > limit) return std::unexpected(too_large());
  return out;
}

std::expected<std::string, std::error_code> read_prefix(const RegularFile& file, std::size_t limit) {
  std::string out;
  if (auto ec = read_into(file.fd.get(), out, limit, size_of(file))) return std::unexpected(ec);
  return out;
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path, std::size_t limit) {
  auto f = open_regular(path);
  if (!f) return std::unexpected(f.error());
  return read_bounded(*f, limit);
}

std::optional<std::filesystem::path> fd_path(int fd) {
#ifdef F_GETPATH
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) == 0) return std::filesystem::path(buf);
  return std::nullopt;
#else
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (!buf.starts_with('/')) return std::nullopt;  // a pipe or socket has no path
  return std::filesystem::path(buf);
#endif
}

}  // namespace posix

namespace posix {

bool lies_within(int fd, const std::filesystem::path& base) {
  auto at = fd_path(fd);
  std::error_code ec;
  const auto top = std::filesystem::canonical(base, ec);
  if (!at || ec) return false;
  auto a = at->begin();
  for (auto b = top.begin(); b != top.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == at->end() || *a != *b) return false;
  }
  return true;
}

}  // namespace posix
