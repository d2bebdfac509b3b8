// Child process plumbing for end-to-end tests: fork/exec with pipes, line reads with deadlines.

#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

namespace {

void pipe_or_throw(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// The first line of a sanitizer's report (the sanitizer builds run the helper with them too).
std::size_t sanitizer_report_at(const std::string& text) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
    if (auto at = text.find(marker); at != std::string::npos) return text.rfind('\n', at) + 1;
  }
  return std::string::npos;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

HelperProcess::HelperProcess(Options options) {
  int in[2], out[2], err[2];
  pipe_or_throw(in);
  pipe_or_throw(out);
  pipe_or_throw(err);
  if (options.pipe_owner >= 0) {
    for (int fd : {in[0], out[0], err[0]}) {
      if (::fchown(fd, options.pipe_owner, options.pipe_owner) != 0) throw std::runtime_error("fchown failed");
    }
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{options.binary.data()};
  for (std::string& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Like the desktop's child, the helper starts with its three streams and nothing else of
    // this process (the fake servers' sockets), so what it holds is its own.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    for (int fd : options.closed_at_start) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
}

HelperProcess::~HelperProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A report at exit (leaks) or during the run fails the test even when the test itself never
  // looks at the helper's exit status or standard error.
  drain_stderr();
  if (auto at = sanitizer_report_at(err_buf_); at != std::string::npos) {
    ADD_FAILURE() << "the helper reported a sanitizer error:\n" << err_buf_.substr(at);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void HelperProcess::write(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to helper failed");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void HelperProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HelperProcess::close_stdout_for_test() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  out_eof_ = true;
}

bool HelperProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_eof_) return false;
  pollfd p{out_, POLLIN, 0};
  int r = ::poll(&p, 1, remaining_ms(deadline));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    out_eof_ = true;
    return false;
  }
  out_buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> HelperProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only what arrived since the last look is searched: a reply of many MiB comes in many reads.
    std::size_t nl = out_buf_.find('\n', out_searched_);
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      out_searched_ = 0;
      return line;
    }
    out_searched_ = out_buf_.size();
    if (!fill(deadline)) return std::nullopt;
  }
}

std::vector<std::string> HelperProcess::read_all_lines(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    lines.push_back(*line);
  }
  return lines;
}

void HelperProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> HelperProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain_stderr();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      drain_stderr();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HelperProcess::drain_stderr() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return;
    err_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string HelperProcess::stderr_text() {
  drain_stderr();
  return err_buf_;
}

bool process_gone(const std::string& pid) {
  // getline, not a stream iterator: the read fails (ESRCH) when the process goes meanwhile,
  // and only the iterator throws on that.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
}

}  // namespace testing_support
