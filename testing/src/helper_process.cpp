// Child process plumbing for end-to-end tests: fork/exec with pipes, line reads with deadlines.

#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

namespace {

void pipe_or_throw(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The first line of a sanitizer's report (the sanitizer builds run the helper with them too).
std::size_t sanitizer_report_at(const std::string& text) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
    if (auto at = text.find(marker); at != std::string::npos) return text.rfind('\n', at) + 1;
  }
  return std::string::npos;
}

// What every end-to-end run of the helper reports of its event loop: a turn longer than this
// (scaled up in the sanitizer builds by the helper itself) fails the test.
constexpr const char* kStallMs = "50";
constexpr const char* kStallMarker = "event loop stalled";

// KNOWN STALLS: work on the helper's event loop that is being moved off it, each named by a
// function its stack passes through, for the tests named ("*": any test may reach it). A stall
// whose stack passes none of these fails its test. Remove each entry as its fix lands.
struct KnownStall {
  const char* test;   // "Suite.Name", or "*"
  const char* frame;  // a function of the stall's stack
};
// Empty while no known stall is left; an entry reads {"*", "ns::Class::function"}.
const std::vector<KnownStall> kKnownStalls = {};

std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The output of a program run without a shell (addr2line), or empty when it does not run or
// takes longer than a few seconds.
std::string run_for_output(std::vector<std::string> argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return {};
  }
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, remaining_ms(deadline)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The frames of one stall line's stack ("tandrel+0x1f2e3d ..."), innermost first, those in one
// of `programs` read against its debug information ("function at file:line", with the
// functions inlined there), the others as they are.
std::vector<std::string> stall_frames(const std::string& line, const std::vector<std::string>& programs) {
  std::vector<std::string> frames;
  auto at = line.find("stack=\"");
  if (at == std::string::npos) return frames;
  std::istringstream words(line.substr(at + 7, line.find('"', at + 7) - at - 7));
  for (std::string w; words >> w;) frames.push_back(w);
  for (const auto& program : programs) {
    if (program.find('/') == std::string::npos || ::access(program.c_str(), R_OK) != 0) continue;
    std::vector<std::size_t> mine;
    std::vector<std::string> argv{"/usr/bin/addr2line", "-a", "-f", "-C", "-i", "-p", "-e", program};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto plus = frames[i].find("+0x");
      if (plus == std::string::npos || frames[i].substr(0, plus) != base_name(program)) continue;
      // A return address: the call is the byte before it.
      unsigned long long off = std::strtoull(frames[i].c_str() + plus + 3, nullptr, 16);
      std::ostringstream hex;
      hex << "0x" << std::hex << (off ? off - 1 : 0);
      mine.push_back(i);
      argv.push_back(hex.str());
    }
    if (mine.empty() || ::access(argv[0].c_str(), X_OK) != 0) continue;
    // "-a" starts each address's group with the address; the functions inlined there follow.
    std::istringstream read(run_for_output(argv));
    std::size_t group = 0;
    bool started = false;
    for (std::string text; std::getline(read, text);) {
      if (text.rfind("0x", 0) == 0) {
        if (started) ++group;
        started = true;
        if (group >= mine.size()) break;
        frames[mine[group]] += " " + text.substr(text.find(' ') + 1);
      } else if (started && group < mine.size()) {
        frames[mine[group]] += text;
      }
    }
  }
  return frames;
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

  // A limit in the test's own environment (a run that looks for shorter stalls) goes through.
  bool stall_set = options.env.count("TANDREL_STALL_MS") > 0 || std::getenv("TANDREL_STALL_MS") != nullptr;
  for (const auto& u : options.unset_env) stall_set = stall_set || u == "TANDREL_STALL_MS";
  if (!stall_set) options.env["TANDREL_STALL_MS"] = kStallMs;
  programs_.push_back(options.binary);
  for (const auto& a : options.args) programs_.push_back(a);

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
  check_stalls();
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

void HelperProcess::check_stalls() {
  const std::string test = current_test();
  std::string failures;
  for (std::size_t at = err_buf_.find(kStallMarker); at != std::string::npos;
       at = err_buf_.find(kStallMarker, at + 1)) {
    std::size_t start = err_buf_.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = err_buf_.find('\n', at);
    std::string line = err_buf_.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto frames = stall_frames(line, programs_);
    const KnownStall* known = nullptr;
    for (const auto& k : kKnownStalls) {
      if (std::string_view(k.test) != "*" && test != k.test) continue;
      for (const auto& f : frames) {
        if (f.find(k.frame) != std::string::npos) known = &k;
      }
    }
    if (known) {
      std::fprintf(stderr, "known stall of the helper's event loop, in %s: %s\n", known->frame, line.c_str());
      continue;
    }
    failures += line + "\n";
    for (const auto& f : frames) failures += "    " + f + "\n";
  }
  if (!failures.empty()) ADD_FAILURE() << "the helper's event loop stalled (heavy work on the loop):\n" << failures;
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
