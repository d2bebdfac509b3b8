// The tandrel binary as the desktop runs it: a child process with pipes on standard input,
// output and error, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"

namespace testing_support {

class HelperProcess {
 public:
  struct Options {
    std::string binary;
    // Added to (or replacing in) the test's environment. The helper watches its event loop for
    // stalls (TANDREL_STALL_MS, 50 ms unless the test's environment sets it) unless this names
    // the variable or unset_env does.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    std::vector<std::string> args;  // after argv[0] (a wrapper such as setpriv takes the real binary here)
    std::vector<int> closed_at_start;  // standard streams the child starts without
    // The user (and group) the three pipes belong to, as when a desktop of that user made them;
    // -1 leaves them this process's.
    int pipe_owner = -1;
  };

  explicit HelperProcess(Options options);
  ~HelperProcess();  // kills the child if it still runs
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Writes raw bytes to the child's standard input.
  void write(const std::string& bytes);
  // Writes the text and a "\n".
  void send_line(const std::string& line) { write(line + "\n"); }
  void close_stdin();
  // Closes our end of the child's standard output, as a desktop that stops reading would.
  void close_stdout_for_test();

  // The next line of standard output without its "\n", or nullopt at end of output or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything still arriving on standard output until it closes (or the timeout).
  std::vector<std::string> read_all_lines(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void signal(int sig);
  // Exit status (0–255, or 128+signal when killed by a signal), or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Standard error read so far (and drained now).
  std::string stderr_text();

  pid_t pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  void drain_stderr();
  void check_stalls();

  std::vector<std::string> programs_;  // the binary and its arguments, to read the stacks of stalls against
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::size_t out_searched_ = 0;  // bytes of out_buf_ known to hold no newline
  std::string err_buf_;
  bool out_eof_ = false;
  std::optional<int> status_;
};

// Gone, or a zombie that nobody reaped yet (a container's first process may not).
bool process_gone(const std::string& pid);

}  // namespace testing_support
