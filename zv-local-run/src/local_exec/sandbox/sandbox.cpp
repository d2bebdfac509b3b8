// The bubblewrap layer of read-only commands: its mount arguments, its seccomp filter, the one
// probe whether it runs here, and when a request gets it.

#include "local_exec/sandbox/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "json/value.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/sandbox/session_space.h"
#include "logging/log.h"
#include "platform/private_dir.h"
#include "posix/unique_fd.h"
#include "proc/child.h"
#include "rt/random_id.h"

namespace {

// What every sandbox starts with, the probe included. Its own PID namespace and /proc: the
// host's /proc leads out of any bind layout (/proc/PID/root, /proc/PID/cwd, the helper's fd
// links). Its own /dev (the standard devices, a devpts of its own, /dev/shm gone with it): no
// terminal of another session, nothing left behind in the host's shared memory. Its own
// session, so it cannot push input into a terminal (TIOCSTI). No capabilities, which matters
// for root, who could otherwise unmount what hides a location.
// The new session also takes the namespace's init out of bwrap's process group, so a signal to
// the group reaches bwrap alone; --die-with-parent ends the init, and so the whole namespace,
// when bwrap ends. bwrap in turn ends with the thread that started it (PR_SET_PDEATHSIG): the
// runtime's threads that start commands live as long as the helper.
std::vector<std::string> base_args() {
  return {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
          "--unshare-pid", "--new-session", "--die-with-parent", "--cap-drop", "ALL"};
}

// Where bwrap reads the filter (proc::Command's fd3_bytes).
constexpr const char* kFilterFd = "3";

}  // namespace

namespace local_exec {

namespace fs = std::filesystem;

ReadOnlySandbox ReadOnlySandbox::create(std::vector<fs::path> sensitive, std::vector<fs::path> startup) {
  ReadOnlySandbox s;
  s.sensitive_ = std::move(sensitive);
  s.startup_ = std::move(startup);
  std::vector<fs::path> candidates = {"/dev", "/tmp", "/var/tmp"};
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (!ec) candidates.push_back(tmp);
  auto add = [&](const fs::path& p) {
    for (const auto& w : s.writable_) {
      if (policy::same_path(w, p)) return;
    }
    s.writable_.push_back(p);
  };
  for (const auto& c : candidates) {
    add(c);
    std::error_code cec;
    auto canon = fs::canonical(c, cec);
    if (!cec) add(canon);
  }
  return s;
}

std::vector<std::string> ReadOnlySandbox::bwrap_args(const std::optional<sandbox::EmptyFile>& empty,
                                                     bool filtered, const std::vector<fs::path>& own_files,
                                                     const sandbox::SessionTemp* session, bool held) const {
  std::vector<std::string> a = base_args();
  // Root of the space's user namespace outside, the command is this process's user again inside.
  if (held && session->space && session->space->in_user_namespace()) {
    a.insert(a.end(), {"--unshare-user", "--uid", std::to_string(::geteuid()), "--gid", std::to_string(::getegid())});
  }
  std::vector<fs::path> temps;
  for (const auto& w : writable_) {
    std::error_code ec;
    // /dev is the sandbox's own, made above; a bind would bring back the host's.
    if (policy::path_starts_with(w, "/dev") || !fs::exists(w, ec)) continue;
    temps.push_back(w);
  }
  for (const auto& t : temps) {
    if (!session) {
      a.insert(a.end(), {"--bind", t.string(), t.string()});
    } else if (held) {
      a.insert(a.end(), {"--bind", session->folder.string(), t.string()});
    } else {
      a.insert(a.end(), {"--size", std::to_string(session->bytes / temps.size()), "--tmpfs", t.string()});
    }
  }
  // Strictly below a temporary path: there the session's folder stands instead of the host's.
  auto below_temp = [&](const fs::path& p) {
    return std::ranges::any_of(temps, [&](const fs::path& t) {
      return !policy::same_path(t, p) && policy::path_starts_with(p, t);
    });
  };
  std::vector<fs::path> shown;
  if (session) {
    const auto mine = private_dir::root();
    for (const auto& s : session->shown) {
      std::error_code ec;
      fs::path target = fs::canonical(s, ec);
      if (ec || !below_temp(target) || (mine && policy::path_starts_with(target, *mine))) continue;
      if (std::ranges::any_of(shown, [&](const fs::path& q) { return policy::same_path(q, target); })) continue;
      shown.push_back(std::move(target));
    }
    // Parents first, so a folder below one shown already is not mounted twice.
    std::ranges::sort(shown);
    std::vector<fs::path> outer;
    for (const auto& p : shown) {
      if (std::ranges::none_of(outer, [&](const fs::path& o) { return policy::path_starts_with(p, o); })) {
        outer.push_back(p);
        a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
      }
    }
    shown = std::move(outer);
  }
  // Whether a host path can be seen at all: with a session's folder over the temporary paths,
  // what lies there is gone unless shown, and mounting on it would make its folders there.
  auto in_sight = [&](const fs::path& p) {
    return !session || !below_temp(p) ||
           std::ranges::any_of(shown, [&](const fs::path& s) { return policy::path_starts_with(p, s); });
  };
  // The helper's own files (cwd files of other commands and sessions, the empty file, the
  // folder the models probe runs in) lie in a writable place: inside, an empty folder of the
  // sandbox's own stands there instead. Mounts take their sources from outside, so the empty
  // file still covers sensitive files below.
  if (auto mine = private_dir::root()) {
    std::vector<fs::path> mounted;
    std::ranges::copy_if(own_files, std::back_inserter(mounted),
                         [&](const fs::path& f) { return policy::path_starts_with(f, *mine); });
    // Out of sight under a session's folder it needs covering only to hold the command's files.
    if (in_sight(*mine) || !mounted.empty()) a.insert(a.end(), {"--tmpfs", mine->string()});
    for (const auto& f : mounted) a.insert(a.end(), {"--bind", f.string(), f.string()});
  }
  const std::string empty_source = empty ? empty->file.string() : "/dev/null";
  // Mounts go on what each path leads to, links followed at every level: bwrap cannot mount on
  // a symbolic link, and covering the target covers it through every link, which itself stays
  // readable as a link. A path that leads nowhere (missing, a dangling link) needs nothing.
  auto resolved = [](const std::vector<fs::path>& paths, const std::vector<fs::path>& taken) {
    std::vector<fs::path> out;
    for (const auto& p : paths) {
      std::error_code ec;
      fs::path target = fs::canonical(p, ec);
      if (ec) continue;
      auto same = [&](const fs::path& q) { return policy::same_path(q, target); };
      if (std::ranges::any_of(out, same) || std::ranges::any_of(taken, same)) continue;
      out.push_back(std::move(target));
    }
    return out;
  };
  std::vector<fs::path> hidden = resolved(sensitive_, {});
  std::vector<fs::path> startup = resolved(startup_, hidden);
  // A start-up file stays readable wherever it lies (a home's links may lead there).
  std::erase_if(hidden, [&](const fs::path& p) { return !in_sight(p); });
  // A path inside a hidden directory is hidden already, and bwrap could not mount over it.
  std::vector<fs::path> hidden_dirs;
  for (const auto& p : hidden) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) hidden_dirs.push_back(p);
  }
  auto inside_hidden = [&](const fs::path& p) {
    return std::ranges::any_of(
        hidden_dirs, [&](const fs::path& d) { return !policy::same_path(d, p) && policy::path_starts_with(p, d); });
  };
  for (const auto& p : hidden) {
    if (inside_hidden(p)) continue;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      a.insert(a.end(), {"--tmpfs", p.string(), "--remount-ro", p.string()});
    } else {
      a.insert(a.end(), {"--ro-bind", empty_source, p.string()});
    }
  }
  for (const auto& p : startup) {
    if (!inside_hidden(p)) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  }
  if (filtered) a.insert(a.end(), {"--seccomp", kFilterFd});
  a.push_back("--");
  return a;
}

}  // namespace local_exec

namespace sandbox {

namespace {

// An int argument is judged by its low 32 bits, as the kernel reads it: the high half of the
// register is the caller's to fill, and a full compare would let 0x1'00000001 pass for AF_UNIX.
scmp_arg_cmp low32_is(unsigned arg, std::uint32_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, 0xffffffffu, value};
}

std::string build_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return {};
  struct Release {
    scmp_filter_ctx ctx;
    ~Release() { seccomp_release(ctx); }
  } release{ctx};
  // Calls of another ABI (i386 through int 0x80, x32) would pass every rule below, socketcall
  // among them: they end the process. Kernels before 4.14 can only end the thread.
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 ||
            seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL) == 0;
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  // No unix socket, so no listener of the user's (a session bus, a terminal multiplexer, an
  // agent holding keys, by path or abstract name) hears from a read-only command. A connected
  // pair stays, except datagram ones (SOCK_RAW is one too): sendto with an address reaches any
  // datagram listener from them.
  ok = ok && seccomp_rule_add(ctx, refuse, SCMP_SYS(socket), 1, low32_is(0, AF_UNIX)) == 0;
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    ok = ok && seccomp_rule_add(ctx, refuse, SCMP_SYS(socketpair), 2, low32_is(0, AF_UNIX),
                                scmp_arg_cmp{1, SCMP_CMP_MASKED_EQ, 0xf, static_cast<std::uint32_t>(type)}) == 0;
  }
  // socketcall hides its arguments in memory (where the native ABI has it at all); the keyrings
  // hold tickets and passphrases of the user's; io_uring opens sockets past every rule here.
  for (int call : {SCMP_SYS(socketcall), SCMP_SYS(add_key), SCMP_SYS(keyctl), SCMP_SYS(request_key),
                   SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    ok = ok && seccomp_rule_add(ctx, refuse, call, 0) == 0;
  }
  if (!ok) return {};
  posix::UniqueFd mem(::memfd_create("seccomp", MFD_CLOEXEC));
  if (!mem.ok() || seccomp_export_bpf(ctx, mem.get()) != 0) return {};
  struct stat st {};
  if (::fstat(mem.get(), &st) != 0 || st.st_size <= 0) return {};
  std::string program(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(mem.get(), program.data(), program.size(), 0) != static_cast<ssize_t>(program.size())) return {};
  return program;
}

struct Probe {
  bool available = false;
  bool filtered = false;
};

std::mutex g_m;
std::filesystem::path g_bwrap = kDefaultBwrap;
std::optional<Probe> g_probe;

bool run_probe(const std::filesystem::path& bwrap, const std::string* filter) {
  proc::Command c;
  c.program = bwrap;
  c.args = base_args();
  if (filter != nullptr) {
    c.args.insert(c.args.end(), {"--seccomp", kFilterFd});
    c.fd3_bytes = *filter;
  }
  c.args.push_back("/bin/true");
  c.in = c.out = c.err = proc::Stdio::Null;
  c.new_group = false;
  auto child = proc::Child::spawn(c);
  if (!child) return false;
  return child->wait_blocking().code() == 0;
}

const Probe& probe() {
  if (!g_probe) {
    const std::string& filter = filter_program();
    Probe p;
    p.filtered = !filter.empty() && run_probe(g_bwrap, &filter);
    p.available = p.filtered || run_probe(g_bwrap, nullptr);
    if (!p.available) {
      logging::warn("local_exec",
                    "bubblewrap is not available: read-only commands will not run inside the sandbox and are judged "
                    "by their command text alone",
                    {{"program", g_bwrap.string()}});
    } else if (!p.filtered) {
      logging::warn("local_exec",
                    "the sandbox cannot load its seccomp filter (a kernel without seccomp): read-only commands run "
                    "inside it but can still open unix sockets, use the kernel keyrings and set up io_uring",
                    {{"program", g_bwrap.string()}});
    }
    g_probe = p;
  }
  return *g_probe;
}

}  // namespace

const std::string& filter_program() {
  static const std::string program = build_filter();
  return program;
}

std::filesystem::path bwrap_path() {
  std::lock_guard lock(g_m);
  return g_bwrap;
}

void set_bwrap_path_for_tests(std::filesystem::path p) {
  std::lock_guard lock(g_m);
  g_bwrap = std::move(p);
}

bool available() {
  std::lock_guard lock(g_m);
  return probe().available;
}

bool filtered() {
  std::lock_guard lock(g_m);
  return probe().filtered;
}

void reset_probe_for_tests() {
  std::lock_guard lock(g_m);
  g_probe.reset();
}

namespace {

std::mutex g_empty_m;
std::optional<EmptyFile> g_empty;
struct stat g_empty_stat {};

// Still the folder and the file made here: not links, ours, the folder closed to others, the
// file the same one and still empty.
bool unchanged(const EmptyFile& e) {
  struct stat d {}, f {};
  if (::lstat(e.folder.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != ::geteuid() ||
      (d.st_mode & 077) != 0)
    return false;
  return ::lstat(e.file.c_str(), &f) == 0 && S_ISREG(f.st_mode) && f.st_size == 0 &&
         f.st_dev == g_empty_stat.st_dev && f.st_ino == g_empty_stat.st_ino;
}

std::optional<EmptyFile> make_empty() {
  auto dir = private_dir::folder("sandbox");
  if (!dir) return std::nullopt;
  EmptyFile e{*dir, *dir / ("empty-" + random_id::uuid_hex())};
  int fd = ::open(e.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return std::nullopt;
  bool ok = ::fstat(fd, &g_empty_stat) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace

std::optional<EmptyFile> empty_file();

}  // namespace sandbox

namespace local_exec {

void ReadOnlySandbox::wrap(proc::Command& command, const std::vector<fs::path>& own_files,
                           const sandbox::SessionTemp* session) const {
  const bool filtered = sandbox::filtered();
  std::optional<std::vector<std::string>> entry;
  if (session && session->space) entry = session->space->entry();
  std::vector<std::string> args = bwrap_args(sandbox::empty_file(), filtered, own_files, session, entry.has_value());
  // Entering a mount namespace moves to its root; the shell's wrapper changes directory itself,
  // bwrap is told so it starts where the command would.
  if (entry && command.cwd) args.insert(args.end() - 1, {"--chdir", command.cwd->string()});
  if (filtered) command.fd3_bytes = sandbox::filter_program();
  args.push_back(command.program.string());
  args.insert(args.end(), std::make_move_iterator(command.args.begin()), std::make_move_iterator(command.args.end()));
  if (entry) {
    // nsenter enters and runs bwrap in its own place, so the pid, the group and descriptor 3 stay.
    entry->push_back(sandbox::bwrap_path().string());
    args.insert(args.begin(), std::make_move_iterator(entry->begin()), std::make_move_iterator(entry->end()));
    command.program = sandbox::kNsenter;
  } else {
    command.program = sandbox::bwrap_path();
  }
  command.search_path = false;
  command.args = std::move(args);
}

}  // namespace local_exec

namespace sandbox {

std::optional<EmptyFile> empty_file() {
  std::lock_guard lock(g_empty_m);
  // Made anew rather than repaired: a temporary-folder cleaner may have taken it, and whoever
  // came after may have put something else at its name.
  if (!g_empty || !unchanged(*g_empty)) g_empty = make_empty();
  return g_empty;
}

}  // namespace sandbox

namespace exec {

std::optional<local_exec::ReadOnlySandbox> read_only_sandbox(const json::Value& args, const local_exec::Sensitive& guard,
                                                             const std::vector<std::string>& confirmed) {
  const json::Value* ro = args.is_object() ? args.as_object().find("read_only") : nullptr;
  if (ro == nullptr || !ro->is_bool() || !ro->as_bool()) return std::nullopt;
  return sandbox_under(guard, confirmed);
}

std::optional<local_exec::ReadOnlySandbox> sandbox_under(const local_exec::Sensitive& guard,
                                                         const std::vector<std::string>& confirmed) {
  auto [hidden, startup] = guard.kernel_deny_paths(confirmed);
  if (hidden.empty() && startup.empty()) return std::nullopt;
  if (!sandbox::available()) return std::nullopt;
  return local_exec::ReadOnlySandbox::create(std::move(hidden), std::move(startup));
}

}  // namespace exec
