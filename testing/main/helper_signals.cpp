// Linked into every test binary: test processes ignore SIGPIPE as the helper does at start, so a
// write to a child that already ended fails with EPIPE instead of killing the test process.
#include <csignal>

namespace {

const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
