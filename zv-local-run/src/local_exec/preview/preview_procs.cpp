// Process and port probes for preview restarts: lsof for listening sockets, /proc for
// parents and working directories, killpg for group liveness, loopback connects for ports.
#include "local_exec/preview/preview_procs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "local_exec/fileops/blocking_run.h"
#include "local_exec/fileops/op_args.h"
#include "platform/proc_probe.h"
#include "posix/unique_fd.h"
#include "unicode/text.h"

namespace local_exec {
namespace {

// Answers which processes listen on TCP ports, whether a port is taken and whether a process group
// still lives. Port checks try cheap loopback connects before falling back to lsof, whose field
// output is parsed into Listener records for the full listing. A probe that fails is reported as
// nothing found, not as an error.
bool connects(int family, const sockaddr* addr, socklen_t len) {
  posix::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return false;
  if (::connect(fd.get(), addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  // Waits at most 300 ms per address family; a timeout (0) and a poll error (-1) both count as not
  // connected.
  if (::poll(&p, 1, 300) != 1) return false;
  // A socket also becomes ready when the connect fails, so SO_ERROR has to tell success from
  // refusal.
  int err = 0;
  socklen_t el = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
}

std::string trimmed(const std::string& s) { return std::string(unicode::trim(s)); }

}  // namespace

std::vector<Listener> OsProbe::listeners() {
  // "-a" makes lsof combine the filters with AND, where its default is OR; "-nP" keeps addresses
  // and ports numeric, which parse_lsof relies on.
  auto out = preview_procs::lsof({"-nP", "-a", "-iTCP", "-sTCP:LISTEN", "-u", std::to_string(::getuid()), "-FpRgn"});
  return out ? preview_procs::parse_lsof(*out) : std::vector<Listener>{};
}

std::optional<std::string> OsProbe::cwd(std::uint32_t pid) { return proc_probe::cwd(pid); }

std::optional<std::uint32_t> OsProbe::parent(std::uint32_t pid) { return proc_probe::parent(pid); }

bool OsProbe::listening(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connects(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  if (connects(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6)) return true;
  // Catches listeners that the loopback connects miss, such as one bound to another address. "-t"
  // prints bare process ids, so any text left after trimming means a listener.
  auto out = preview_procs::lsof({"-nP", "-a", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"});
  return out && !trimmed(*out).empty();
}

bool OsProbe::group_alive(std::int32_t pgid) {
  // killpg with 0 would probe the caller's own group.
  if (pgid <= 0) return false;
  // Signal 0 delivers nothing; EPERM means the group exists but may not be signalled.
  return ::killpg(pgid, 0) == 0 || errno == EPERM;
}

}  // namespace local_exec

namespace preview_procs {
namespace {

// The whole text must be a number that fits T: for a 16-bit port "3000" parses, while "*", "80x"
// and "70000" give none. from_chars rejects a leading "+", hence the strip.
template <class T>
std::optional<T> number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> lsof(const std::vector<std::string>& args) {
  std::optional<std::string> program;
  for (const char* p : {"/usr/sbin/lsof", "/usr/bin/lsof", "/bin/lsof", "/sbin/lsof"}) {
    struct stat st{};
    if (::stat(p, &st) == 0 && S_ISREG(st.st_mode)) {
      program = p;
      break;
    }
  }
  if (!program) return std::nullopt;
  fileops::RunRequest req;
  req.program = *program;
  req.args = args;
  req.limit = 16 << 20;
  req.timeout = std::chrono::seconds(5);
  req.poll = std::chrono::milliseconds(20);
  auto run = fileops::run_blocking(req);
  if (!run || !run->exited) return std::nullopt;
  // Output that is not UTF-8 becomes an empty text, which callers read as no listeners.
  if (!unicode::is_utf8(run->out)) return std::string();
  return std::move(run->out);
}

std::vector<local_exec::Listener> parse_lsof(const std::string& text) {
  std::vector<local_exec::Listener> out;
  std::uint32_t pid = 0, ppid = 0, pgid = 0;
  exec::for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return true;
    const char field = line[0];
    std::string_view value = line.substr(1);
    if (field == 'p') {
      pid = number<std::uint32_t>(value).value_or(0);
      // Without this reset, a process lacking these fields would inherit the previous one's parent
      // and group.
      ppid = pgid = 0;
    } else if (field == 'R') {
      ppid = number<std::uint32_t>(value).value_or(0);
    } else if (field == 'g') {
      pgid = number<std::uint32_t>(value).value_or(0);
    } else if (field == 'n') {
      if (value.find("->") != std::string_view::npos || pid == 0) return true;
      // Searches from the right because IPv6 addresses contain colons themselves.
      auto colon = value.rfind(':');
      if (colon == std::string_view::npos) return true;
      auto port = number<std::uint16_t>(value.substr(colon + 1));
      if (!port) return true;
      const local_exec::Listener l{pid, ppid, pgid == 0 ? pid : pgid, *port};
      bool seen = false;
      for (const auto& e : out) seen = seen || (e.pid == l.pid && e.port == l.port);
      if (!seen) out.push_back(l);
    }
    return true;
  });
  return out;
}

}  // namespace preview_procs
