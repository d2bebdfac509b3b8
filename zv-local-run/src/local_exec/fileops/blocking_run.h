// Running a helper program (git, lsof) from a blocking thread: standard output read by a
// plain thread up to a byte limit, the exit polled at an interval up to a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fileops {

struct RunRequest {
  std::string program;  // looked up on the search path when it has no "/"
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  bool new_group = false;
  std::size_t limit = 1 << 20;  // bytes of output kept; one more is read to tell it was cut
  std::optional<std::chrono::milliseconds> timeout;  // none: wait for the end
  std::chrono::milliseconds poll{5};
};

struct RunResult {
  std::string out;  // at most limit + 1 bytes
  bool exited = false;  // ended by itself (not killed at the time limit)
  int status = -1;      // the exit code when it exited normally, else -1
};

// Nothing when the program cannot be started. At the time limit the child (not its group) is
// killed and reaped; the reader stops once the child is gone even if a grandchild holds the pipe.
std::optional<RunResult> run_blocking(const RunRequest& req);

}  // namespace fileops
