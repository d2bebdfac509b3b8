// One open MCP stream of a session: a server process spoken to over its pipes, or an HTTP
// endpoint; shared between the host's table and the stream's tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "rt/once_cell.h"
#include "rt/queue.h"

namespace mcp {

// The life of a server process as its closers see it. Signals go to the process group only
// while the process is not known to have ended, under the same lock that marks the end, so a
// group id that the system may hand out again is never signalled.
class ProcessLife {
 public:
  explicit ProcessLife(pid_t pgid) : pgid_(pgid) {}
  bool exited() const { return exited_.load(); }
  void mark_exited();
  // False when the process had already ended.
  bool signal_group(int sig);
  // Told once of the process's exit code (none after a signal), when it has ended.
  void on_exit(std::function<void(std::optional<std::int64_t>)> told);
  void report_exit(std::optional<std::int64_t> code);

 private:
  std::mutex m_;
  std::function<void(std::optional<std::int64_t>)> told_;
  std::optional<std::optional<std::int64_t>> exit_;
  pid_t pgid_;
  std::atomic<bool> exited_{false};
};

struct ProcessStream {
  std::optional<std::uint32_t> pid;  // also the id of the group the process leads
  rt::Sender<std::string> input;     // one text per line of standard input
  // Bytes put on the input queue and not yet taken by its writer.
  std::shared_ptr<std::atomic<std::size_t>> backlog = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<ProcessLife> life;
  // Set once the host holds the stream in its table: the output reader looks for its own
  // entry only after that, so a program that ends at once is still reported.
  std::shared_ptr<rt::OnceCell<bool>> placed = std::make_shared<rt::OnceCell<bool>>();
};

struct HttpStream {
  std::string url;
  net::HeaderList headers;  // in order of name, values expanded
  std::shared_ptr<net::HttpClient> client;
  std::mutex session_m;
  std::optional<std::string> session;  // the server's "Mcp-Session-Id"
  std::atomic<bool> answered{false};

  std::optional<std::string> session_id() {
    std::lock_guard lock(session_m);
    return session;
  }
  void set_session_id(std::string id) {
    std::lock_guard lock(session_m);
    session = std::move(id);
  }
};

// Exactly one of the two kinds is set.
struct Stream {
  std::uint64_t gen = 0;
  std::unique_ptr<ProcessStream> process;
  std::unique_ptr<HttpStream> http;
};

}  // namespace mcp
