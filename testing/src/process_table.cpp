// Counting processes by their command lines in /proc.

#include "process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace testing_support {

namespace {

// The command line of a process, empty once it has gone (a read then fails with ESRCH).
std::string cmdline(const std::filesystem::path& dir) {
  std::string out;
  int fd = ::open((dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

template <typename Wanted>
std::size_t count(Wanted wanted) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    n += wanted(cmdline(it->path()));
  }
  return n;
}

}  // namespace

std::size_t sleeping(const std::string& marker) {
  const std::string wanted = std::string("sleep\0", 6) + marker + std::string(1, '\0');
  return count([&](const std::string& line) { return line == wanted; });
}

std::size_t running_with(const std::string& text) {
  return count([&](std::string line) {
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line.find(text) != std::string::npos;
  });
}

}  // namespace testing_support
