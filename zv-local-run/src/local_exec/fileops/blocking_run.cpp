// Blocking runs of helper programs with bounded output and time.
#include "local_exec/fileops/blocking_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

extern char** environ;

namespace fileops {
namespace {

std::vector<std::string> child_env(const RunRequest& req) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& r : req.env_remove) drop = drop || name == r;
    for (const auto& s : req.env_set) drop = drop || name == s.first;
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [k, v] : req.env_set) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::optional<RunResult> run_blocking(const RunRequest& req) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (req.cwd) posix_spawn_file_actions_addchdir_np(&fa, req.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (req.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> argv_s{req.program};
  argv_s.insert(argv_s.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_env(req);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::atomic<bool> stop{false};
  RunResult result;
  std::thread reader([&, fd = fds[0]] {
    char buf[65536];
    while (result.out.size() <= req.limit) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) {
        if (stop.load()) break;
        continue;
      }
      const std::size_t want = std::min(sizeof buf, req.limit + 1 - result.out.size());
      ssize_t got = ::read(fd, buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.exited = true;
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (w < 0 || (req.timeout && std::chrono::steady_clock::now() - start >= *req.timeout)) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(req.poll);
  }
  // Once the child is gone only a grandchild can hold the pipe open: read what is there, then stop.
  stop.store(true);
  reader.join();
  return result;
}

}  // namespace fileops
