// /proc/<pid>/cwd and /proc/<pid>/stat lookups.

#include "platform/proc_probe.h"

#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string>

#include "posix/whole_file.h"
#include "unicode/text.h"

namespace proc_probe {

std::optional<std::string> cwd(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a completely filled buffer may be incomplete
  // and is refused. It adds no terminator either, which is why n sets the length below.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return unicode::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<std::uint32_t> parent(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // An unreadable file becomes empty text, which the search for ")" then turns into no result.
  const std::string stat = posix::read_whole("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so look after the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  // For "7 (a b) S 1 7" the last ")" is at 6, so rest starts at 8 with "S 1 7". Dropping the state
  // and its space leaves "1 7", and parsing stops after 1.
  std::string_view rest = std::string_view(stat).substr(close + 2);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);
  std::uint32_t ppid = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || ppid == 0) return std::nullopt;
  return ppid;
}

}  // namespace proc_probe
