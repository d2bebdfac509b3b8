// /proc/<pid>/cwd lookup.

#include "platform/proc_probe.h"

#include <unistd.h>

#include <string>

#include "unicode/text.h"

namespace proc_probe {

std::optional<std::string> cwd(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return unicode::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace proc_probe
