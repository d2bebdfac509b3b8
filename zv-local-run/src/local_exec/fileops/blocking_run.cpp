// Blocking runs of helper programs with bounded output and time.
#include "local_exec/fileops/blocking_run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "proc/child.h"

namespace fileops {

// Starts the program with its input and error streams on the null device and reads its output on a
// second thread while the calling thread polls for the exit and enforces the time limit. Only the
// reader writes result.out and only the caller writes the exit fields; the join before the return
// is what lets the caller read the output without a lock.
std::optional<RunResult> run_blocking(const RunRequest& req) {
  proc::Command command;
  command.program = req.program;
  command.search_path = true;
  command.args = req.args;
  if (req.cwd) command.cwd = *req.cwd;
  command.env_remove = req.env_remove;
  command.env_set = req.env_set;
  command.in = proc::Stdio::Null;
  command.out = proc::Stdio::Pipe;
  command.err = proc::Stdio::Null;
  command.new_group = req.new_group;
  auto child = proc::Child::spawn(command);
  if (!child) return std::nullopt;
  const posix::UniqueFd out = child->take_stdout_fd();
  std::atomic<bool> stop{false};
  RunResult result;
  std::thread reader([&, fd = out.get()] {
    char buf[65536];
    while (result.out.size() <= req.limit) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) {
        // Looked at only after a poll found nothing, so output still in the pipe when the child
        // ends is read first.
        if (stop.load()) break;
        continue;
      }
      // With a limit of 10 and 8 bytes held, at most 3 more are read, so the total can reach 11
      // but not pass it.
      const std::size_t want = std::min(sizeof buf, req.limit + 1 - result.out.size());
      ssize_t got = ::read(fd, buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(got));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto status = child->try_wait()) {
      result.exited = true;
      result.status = status->code().value_or(-1);
      break;
    }
    if (req.timeout && std::chrono::steady_clock::now() - start >= *req.timeout) {
      child->kill(SIGKILL);
      child->wait_blocking();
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
