// Starting children with posix_spawn (or, for a program whose descendants must end with it,
// under a keeper process of ours), their pipes as Asio descriptors, and their exit through a
// pidfd, so no thread blocks in waitpid and no SIGCHLD handler is needed. Every descriptor above
// the three standard streams is closed in the child before its program runs.

#include "proc/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "proc/lifetimes.h"
#include "rt/runtime.h"

extern char** environ;

namespace proc {

namespace asio = boost::asio;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Pipe {
  int r = -1;
  int w = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> child_env_plain(const Command& c) {
  std::vector<std::string> out;
  if (c.env_clear) {
    // Only the given settings; a later one of the same name replaces the earlier.
    for (const auto& [k, v] : c.env_set) {
      std::string prefix = k + "=";
      auto same = std::find_if(out.begin(), out.end(), [&](const std::string& e) { return e.starts_with(prefix); });
      if (same != out.end()) {
        *same = prefix + v;
      } else {
        out.push_back(prefix + v);
      }
    }
    return out;
  }
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& r : c.env_remove) drop = drop || key == r;
    for (const auto& [k, v] : c.env_set) drop = drop || key == k;
    if (!drop) out.emplace_back(kv);
  }
  for (const auto& [k, v] : c.env_set) out.push_back(k + "=" + v);
  return out;
}

// The environment with the owner's mark in place of any the command or this process names:
// nothing a command is given can take a child out of its owner's reach.
std::vector<std::string> child_env(const Command& c, const std::string& mark) {
  std::vector<std::string> out = child_env_plain(c);
  const std::string setting = std::string(kOwnerVar) + "=";
  std::erase_if(out, [&](const std::string& e) { return e.starts_with(setting); });
  out.push_back(setting + mark);
  return out;
}

// The program, its argument and environment vectors as exec wants them; the vectors point into
// the strings held beside them, so they live as long as this does.
struct ExecArgs {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecArgs(const Command& c, const std::string& mark) : program(c.program.string()), env(child_env(c, mark)) {
    args.push_back(program);
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
};

// The sealed memory file holding a command's `fd3_bytes`, read from its start; none without them.
std::expected<posix::UniqueFd, std::error_code> fd3_file(const Command& c) {
  if (!c.fd3_bytes) return posix::UniqueFd();
  posix::UniqueFd fd(::memfd_create("fd3", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.ok()) return std::unexpected(errno_code(errno));
  std::string_view rest = *c.fd3_bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_code(n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno_code(errno));
  }
  return fd;
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// ---- pipes ----

struct ReadPipe::Impl {
  asio::posix::stream_descriptor d;
  explicit Impl(int fd) : d(rt::Runtime::current().io(), fd) {}
};

ReadPipe::ReadPipe(int fd) : impl_(std::make_unique<Impl>(fd)) {}
ReadPipe::~ReadPipe() = default;

asio::awaitable<std::expected<std::size_t, std::error_code>> ReadPipe::read_some(char* buf, std::size_t n) {
  boost::system::error_code ec;
  auto op = impl_->d.async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
  std::size_t got = co_await std::move(op);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::generic_category()));
  co_return got;
}

struct WritePipe::Impl {
  asio::posix::stream_descriptor d;
  explicit Impl(int fd) : d(rt::Runtime::current().io(), fd) {}
};

WritePipe::WritePipe(int fd) : impl_(std::make_unique<Impl>(fd)) {}
WritePipe::~WritePipe() = default;

asio::awaitable<std::expected<void, std::error_code>> WritePipe::write_all(std::string_view bytes) {
  if (!impl_->d.is_open()) co_return std::unexpected(errno_code(EPIPE));
  boost::system::error_code ec;
  auto op = asio::async_write(impl_->d, asio::buffer(bytes.data(), bytes.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::generic_category()));
  co_return std::expected<void, std::error_code>();
}

void WritePipe::close() {
  boost::system::error_code ignored;
  impl_->d.close(ignored);
}

// ---- exit status ----

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// ---- child ----

struct Child::State {
  pid_t pid = -1;      // the process waited for: the program, or its keeper
  pid_t program = -1;  // the program's own pid
  bool group = false;
  std::optional<ExitStatus> status;
  // Plain until taken: a child run from a blocking thread needs no runtime.
  posix::UniqueFd in;
  posix::UniqueFd out;
  posix::UniqueFd err;
  // Registered with the runtime at the start when there is one, else when first awaited.
  posix::UniqueFd pidfd_raw;
  std::optional<asio::posix::stream_descriptor> pidfd;
  std::shared_ptr<Owner> owner;

  ~State() {
    if (status) return;
    lifetimes_detail::remove_child(pid);
  }

  // One wake-up: the pidfd turned readable, or 10 ms passed without one.
  asio::awaitable<void> await_change();

  // Reaps the child when it has ended.
  bool reap(int flags) {
    if (status) return true;
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, flags);
    if (r == pid) {
      status = ExitStatus{raw};
    } else if (r < 0 && errno == ECHILD) {  // reaped elsewhere: nothing is left to wait for
      status = ExitStatus{0};
    } else {
      return false;
    }
    // Only now: until it was reaped, the reaper must not take it.
    lifetimes_detail::remove_child(pid);
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!state_ || state_->status) return;
  ::kill(state_->pid, SIGKILL);
  if (state_->reap(WNOHANG)) return;
  // SIGKILL is not instant; the blocking pool waits for the end so no zombie is left. A task
  // destroyed while the runtime is torn down has no pool left: the wait is done here.
  pid_t pid = state_->pid;
  state_->status = ExitStatus{SIGKILL};  // the reap below unregisters it
  auto reap = [pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    lifetimes_detail::remove_child(pid);
  };
  if (rt::Runtime* runtime = rt::Runtime::current_if_any()) {
    asio::post(runtime->blocking(), reap);
  } else {
    reap();
  }
}

std::expected<Child, std::error_code> Child::spawn(const Command& c) {
  if (c.reap_descendants) return spawn_kept(c);
  Pipe in, out, err;
  auto cleanup = [&] {
    for (Pipe* p : {&in, &out, &err}) {
      close_fd(p->r);
      close_fd(p->w);
    }
  };
  auto make = [&](Stdio s, Pipe& p) -> bool {
    if (s != Stdio::Pipe) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return true;
  };
  if (!make(c.in, in) || !make(c.out, out) || !make(c.err, err)) {
    int e = errno;
    cleanup();
    return std::unexpected(errno_code(e));
  }
  auto fd3 = fd3_file(c);
  if (!fd3) {
    cleanup();
    return std::unexpected(fd3.error());
  }

  SpawnSetup setup;
  auto wire = [&](Stdio s, int target, int child_end, int given, int null_flags) {
    if (s == Stdio::Pipe) posix_spawn_file_actions_adddup2(&setup.actions, child_end, target);
    if (s == Stdio::Fd) posix_spawn_file_actions_adddup2(&setup.actions, given, target);
    if (s == Stdio::Null) posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", null_flags, 0);
  };
  wire(c.in, 0, in.r, c.in_fd, O_RDONLY);
  wire(c.out, 1, out.w, c.out_fd, O_WRONLY);
  wire(c.err, 2, err.w, c.err_fd, O_WRONLY);
  // A source already numbered 3 loses close-on-exec (glibc follows POSIX there).
  if (fd3->ok()) posix_spawn_file_actions_adddup2(&setup.actions, fd3->get(), 3);
  // After the three streams are in place: nothing else of ours reaches the program, even a
  // descriptor some library opened without close-on-exec. glibc closes with close_range and
  // walks /proc/self/fd where the kernel lacks it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, fd3->ok() ? 4 : 3);
  if (c.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, c.cwd->c_str());

  // The child starts with every signal at its default and none blocked, whatever this process
  // ignores (SIGPIPE) or blocks.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (c.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::shared_ptr<Owner> owner = c.owner ? c.owner : Owner::create();
  ExecArgs exec(c, owner->mark());
  const std::string& program = exec.program;

  pid_t pid = -1;
  const bool lookup = c.search_path && program.find('/') == std::string::npos;
  lifetimes_detail::lock_spawns();
  int rc = lookup ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, exec.argv.data(), exec.envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, exec.argv.data(), exec.envp.data());
  if (rc == 0) lifetimes_detail::add_child(pid);
  lifetimes_detail::unlock_spawns();
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  if (rc != 0) {
    cleanup();
    return std::unexpected(errno_code(rc));
  }

  auto st = std::make_unique<State>();
  st->pid = pid;
  st->program = pid;
  st->group = c.new_group;
  st->owner = std::move(owner);
  st->in = posix::UniqueFd(std::exchange(in.w, -1));
  st->out = posix::UniqueFd(std::exchange(out.r, -1));
  st->err = posix::UniqueFd(std::exchange(err.r, -1));
  st->pidfd_raw = posix::UniqueFd(pidfd_open(pid));  // a pidfd is always close-on-exec
  if (rt::Runtime* runtime = rt::Runtime::current_if_any(); runtime && st->pidfd_raw.ok()) {
    st->pidfd.emplace(runtime->io(), st->pidfd_raw.release());
  }
  return Child(std::move(st));
}

// ---- a program under a keeper ----
//
// Everything between fork() and _exit() or execve() below runs in a copy of this multi-threaded
// process: it calls only async-signal-safe functions and allocates nothing.

namespace {

constexpr int kNullFd = -1;
constexpr int kInheritFd = -2;

void close_above(int low, int keep) {
  auto range = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= std::min(last, 65535u); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= low) {
    range(static_cast<unsigned>(low), static_cast<unsigned>(keep) - 1);
    range(static_cast<unsigned>(keep) + 1, ~0u);
  } else {
    range(static_cast<unsigned>(low), ~0u);
  }
}

void write_all_raw(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// SIGKILL to every child of this (single-threaded) process; gives how many were named.
int kill_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  int named = 0;
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && have == 0) break;
    std::size_t end = have + static_cast<std::size_t>(n > 0 ? n : 0);
    std::size_t i = 0, last_full = 0;
    while (i < end) {
      while (i < end && (buf[i] < '0' || buf[i] > '9')) ++i;
      std::size_t start = i;
      long pid = 0;
      while (i < end && buf[i] >= '0' && buf[i] <= '9') pid = pid * 10 + (buf[i++] - '0');
      if (i == end && n > 0) break;  // the number may go on in the next read
      if (i > start && pid > 1) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++named;
      }
      last_full = i;
    }
    if (n <= 0) break;
    have = end - last_full;
    for (std::size_t k = 0; k < have; ++k) buf[k] = buf[last_full + k];
    if (have == sizeof buf) have = 0;
  }
  ::close(fd);
  return named;
}

// Waits for the program, reaping every orphan that ends meanwhile; once the program has ended,
// kills what is left until nothing is, then ends as the program did.
[[noreturn]] void keep(pid_t program) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int status = 0;
  bool ended = false;
  for (;;) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) {
        status = st;
        ended = true;
      }
    }
    const bool none_left = r < 0 && errno == ECHILD;
    if (ended && none_left) break;
    if (none_left) break;  // cannot happen while the program lives
    if (ended) kill_children();
    const timespec tick{0, 100'000'000};
    ::sigtimedwait(&chld, nullptr, &tick);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the program's end already left whatever it left
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

[[noreturn]] void run_keeper(const char* program, char* const* argv, char* const* envp, const char* cwd,
                             const int (&stdio)[3], int fd3, bool new_group, int report) {
  // Signals meant for the helper's group stay pending here: the keeper ends only after the
  // program, whatever is sent to the helper.
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&held, s);
  ::sigprocmask(SIG_SETMASK, &held, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t keeper = ::getpid();
  int failure[2];
  int sent[2] = {0, 0};
  if (::pipe2(failure, O_CLOEXEC) != 0) {
    sent[1] = errno;
    write_all_raw(report, sent, sizeof sent);
    ::_exit(127);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a keeper killed outright takes the program along
    if (::getppid() != keeper) ::_exit(127);
    if (new_group) ::setpgid(0, 0);
    for (int fd = 0; fd < 3; ++fd) {
      if (stdio[fd] == kInheritFd) continue;
      int src = stdio[fd];
      if (src == kNullFd) src = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (src >= 0 && src != fd) ::dup2(src, fd);
    }
    if (fd3 >= 0) {
      if (failure[1] == 3) failure[1] = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
      if (fd3 == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fd3, 3);
      }
    }
    close_above(fd3 >= 0 ? 4 : 3, failure[1]);
    int e = 0;
    if (cwd != nullptr && ::chdir(cwd) != 0) e = errno;
    if (e == 0) {
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program, argv, envp);
      e = errno;
    }
    write_all_raw(failure[1], &e, sizeof e);
    ::_exit(127);
  }
  if (child < 0) {
    sent[1] = errno;
    write_all_raw(report, sent, sizeof sent);
    ::_exit(127);
  }
  if (new_group) ::setpgid(child, child);
  ::close(failure[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(failure[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof e)) e = 0;  // closed by a successful exec
  sent[0] = child;
  sent[1] = e;
  write_all_raw(report, sent, sizeof sent);
  // Nothing of the helper's stays open here: the program's pipes reach the end only through it.
  close_above(0, -1);
  if (e != 0) {
    ::waitpid(child, nullptr, 0);
    ::_exit(127);
  }
  keep(child);
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn_kept(const Command& c) {
  Pipe in, out, err, report;
  auto cleanup = [&] {
    for (Pipe* p : {&in, &out, &err, &report}) {
      close_fd(p->r);
      close_fd(p->w);
    }
  };
  auto make = [&](bool wanted, Pipe& p) -> bool {
    if (!wanted) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return true;
  };
  if (!make(c.in == Stdio::Pipe, in) || !make(c.out == Stdio::Pipe, out) || !make(c.err == Stdio::Pipe, err) ||
      !make(true, report)) {
    int e = errno;
    cleanup();
    return std::unexpected(errno_code(e));
  }
  auto fd3 = fd3_file(c);
  if (!fd3) {
    cleanup();
    return std::unexpected(fd3.error());
  }
  auto fd_of = [](Stdio s, int child_end, int given) {
    switch (s) {
      case Stdio::Pipe: return child_end;
      case Stdio::Fd: return given;
      case Stdio::Inherit: return kInheritFd;
      case Stdio::Null: break;
    }
    return kNullFd;
  };
  const int stdio[3] = {fd_of(c.in, in.r, c.in_fd), fd_of(c.out, out.w, c.out_fd), fd_of(c.err, err.w, c.err_fd)};

  std::shared_ptr<Owner> owner = c.owner ? c.owner : Owner::create();
  ExecArgs exec(c, owner->mark());
  const std::string& program = exec.program;
  const std::string cwd = c.cwd ? c.cwd->string() : std::string();

  lifetimes_detail::lock_spawns();
  const pid_t keeper = ::fork();
  if (keeper == 0) run_keeper(program.c_str(), exec.argv.data(), exec.envp.data(), c.cwd ? cwd.c_str() : nullptr, stdio,
                               fd3->get(), c.new_group, report.w);
  const int fork_errno = errno;
  if (keeper > 0) lifetimes_detail::add_child(keeper);
  lifetimes_detail::unlock_spawns();
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  close_fd(report.w);
  if (keeper < 0) {
    cleanup();
    return std::unexpected(errno_code(fork_errno));
  }
  int sent[2] = {0, ECHILD};
  std::size_t got = 0;
  while (got < sizeof sent) {
    ssize_t n = ::read(report.r, reinterpret_cast<char*>(sent) + got, sizeof sent - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof sent) sent[1] = ECHILD;
  if (sent[1] != 0) {
    int raw = 0;
    while (::waitpid(keeper, &raw, 0) < 0 && errno == EINTR) {
    }
    lifetimes_detail::remove_child(keeper);
    cleanup();
    return std::unexpected(errno_code(sent[1]));
  }
  close_fd(report.r);

  auto st = std::make_unique<State>();
  st->pid = keeper;
  st->program = sent[0];
  st->group = c.new_group;
  st->owner = std::move(owner);
  st->in = posix::UniqueFd(std::exchange(in.w, -1));
  st->out = posix::UniqueFd(std::exchange(out.r, -1));
  st->err = posix::UniqueFd(std::exchange(err.r, -1));
  st->pidfd_raw = posix::UniqueFd(pidfd_open(keeper));
  if (rt::Runtime* runtime = rt::Runtime::current_if_any(); runtime && st->pidfd_raw.ok()) {
    st->pidfd.emplace(runtime->io(), st->pidfd_raw.release());
  }
  return Child(std::move(st));
}

asio::awaitable<std::expected<Child, std::error_code>> Child::start(Command command) {
  auto spawning = rt::spawn_blocking([command = std::move(command)] { return spawn(command); });
  co_return co_await std::move(spawning);
}

pid_t Child::pid() const { return state_->program; }

const std::shared_ptr<Owner>& Child::owner() const { return state_->owner; }

std::unique_ptr<WritePipe> Child::take_stdin() {
  if (!state_->in.ok()) return nullptr;
  return std::make_unique<WritePipe>(state_->in.release());
}

std::unique_ptr<ReadPipe> Child::take_stdout() {
  if (!state_->out.ok()) return nullptr;
  return std::make_unique<ReadPipe>(state_->out.release());
}

std::unique_ptr<ReadPipe> Child::take_stderr() {
  if (!state_->err.ok()) return nullptr;
  return std::make_unique<ReadPipe>(state_->err.release());
}

posix::UniqueFd Child::take_stdout_fd() { return std::move(state_->out); }

ExitStatus Child::wait_blocking() {
  while (!state_->reap(0)) {
    if (errno != EINTR) {  // not our child (cannot happen for a live one): nothing to wait for
      state_->status = ExitStatus{0};
    }
  }
  return *state_->status;
}

void Child::leave_runtime() {
  if (!state_ || !state_->pidfd) return;
  state_->pidfd_raw = posix::UniqueFd(state_->pidfd->release());
  state_->pidfd.reset();
}

std::optional<ExitStatus> Child::ended_status() {
  if (state_->status) return state_->status;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  if (info.si_pid != state_->pid) return std::nullopt;
  // The wait status waitpid would give.
  if (info.si_code == CLD_EXITED) return ExitStatus{(info.si_status & 0xff) << 8};
  return ExitStatus{(info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0)};
}

std::optional<ExitStatus> Child::try_wait() {
  if (state_->reap(WNOHANG)) return state_->status;
  return std::nullopt;
}

namespace {

// The child has ended (a zombie or already reaped), without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (r < 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

asio::awaitable<void> Child::exited() {
  State& st = *state_;
  while (!st.status && !has_ended(st.pid)) {
    auto change = st.await_change();
    co_await std::move(change);
  }
}

asio::awaitable<ExitStatus> Child::wait() {
  State& st = *state_;
  while (!st.reap(WNOHANG)) {
    auto change = st.await_change();
    co_await std::move(change);
  }
  co_return *st.status;
}

asio::awaitable<void> Child::State::await_change() {
  {
    State& st = *this;
    if (!st.pidfd && st.pidfd_raw.ok()) st.pidfd.emplace(rt::Runtime::current().io(), st.pidfd_raw.release());
    if (st.pidfd) {
      boost::system::error_code ec;
      auto ready = st.pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(ready);
      if (ec == asio::error::operation_aborted) {
        // Withdrawn by a race: hand the cancellation on.
        throw boost::system::system_error(ec);
      }
    } else {
      // No pidfd (an old kernel): poll every 10 ms.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      auto tick = t.async_wait(asio::use_awaitable);
      co_await std::move(tick);
    }
  }
}

int Child::kill(int sig) {
  if (state_->status) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(state_->program, sig);
}

int Child::signal_group(int sig) {
  if (!state_->group || state_->program <= 1) {
    errno = EINVAL;
    return -1;
  }
  return ::killpg(state_->program, sig);
}

asio::awaitable<std::expected<Child, std::error_code>> spawn_retrying(Command command,
                                                                      std::function<void(int)> on_busy) {
  constexpr int kRetries = 20;
  constexpr auto kPause = std::chrono::milliseconds(25);
  for (int attempt = 1;; ++attempt) {
    auto starting = Child::start(command);
    auto started = co_await std::move(starting);
    if (started || started.error() != std::errc::text_file_busy || attempt > kRetries) co_return started;
    if (on_busy) on_busy(attempt);
    asio::steady_timer t(co_await asio::this_coro::executor, kPause);
    auto pause = t.async_wait(asio::use_awaitable);
    co_await std::move(pause);
  }
}

}  // namespace proc
