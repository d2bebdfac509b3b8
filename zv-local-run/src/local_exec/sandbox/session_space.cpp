// The holder of a session's temporary space: its start (namespaces, the sized mount, the word that
// it is ready), the way into it, and its end.

#include "local_exec/sandbox/session_space.h"

#include <unistd.h>

#include <atomic>

#include "logging/log.h"
#include "proc/line_reader.h"
#include "rt/select.h"

namespace sandbox {

namespace {

// The mount, the word, then a wait for the end of standard input that takes no time of ours.
constexpr const char* kHold =
    "mount -n -t tmpfs -o \"size=$2,mode=0700,nosuid,nodev\" zv-temp \"$1\" || exit 1; echo ready; "
    "exec cat >/dev/null";

void warn_once(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  logging::warn("local_exec",
                "a session's temporary space cannot be held: each read-only command gets a bounded one of its own",
                {{"reason", why}});
}

}  // namespace

SessionSpace::SessionSpace(std::filesystem::path folder, proc::Child holder, bool user_ns)
    : folder_(std::move(folder)), user_ns_(user_ns), holder_(std::move(holder)) {}

SessionSpace::~SessionSpace() { end(); }

boost::asio::awaitable<std::shared_ptr<SessionSpace>> SessionSpace::start(std::filesystem::path folder,
                                                                          std::uint64_t bytes,
                                                                          std::chrono::milliseconds limit) {
  const bool user_ns = ::geteuid() != 0;
  proc::Command c;
  c.program = kUnshare;
  if (user_ns) c.args = {"--user", "--map-root-user"};
  // Slave: what the host mounts later still shows inside, nothing of ours leaks out.
  c.args.insert(c.args.end(), {"--mount", "--propagation", "slave", "--", "/bin/sh", "-c", kHold, "zv-temp",
                               folder.string(), std::to_string(bytes)});
  c.env_clear = true;
  c.env_set = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  // Standard input stays ours, unwritten: it closes when this process goes, however it goes.
  c.in = proc::Stdio::Pipe;
  c.out = proc::Stdio::Pipe;
  c.err = proc::Stdio::Null;
  auto starting = proc::Child::start(std::move(c));
  auto spawned = co_await std::move(starting);
  if (!spawned) {
    warn_once(spawned.error().message());
    co_return nullptr;
  }
  auto out = spawned->take_stdout();
  proc::LineReader lines(*out, 16);
  auto read = rt::with_timeout(limit, lines.next_line());
  auto line = co_await std::move(read);
  if (!line || !*line || !**line || ***line != "ready") {
    // The child's end kills and reaps it.
    warn_once(!line ? "the holder did not mount in time" : "the holder could not mount its space");
    co_return nullptr;
  }
  co_return std::shared_ptr<SessionSpace>(new SessionSpace(std::move(folder), std::move(*spawned), user_ns));
}

std::optional<std::vector<std::string>> SessionSpace::entry() const {
  std::lock_guard lock(m_);
  if (!holder_ || holder_->ended_status()) return std::nullopt;
  std::vector<std::string> words = {"--target", std::to_string(holder_->pid())};
  if (user_ns_) {
    // Entered as root of the holder's user namespace, which is this process's user outside.
    words.insert(words.end(), {"--user", "--mount", "--preserve-credentials"});
  } else {
    words.push_back("--mount");
  }
  words.push_back("--");
  return words;
}

void SessionSpace::end() {
  std::optional<proc::Child> holder;
  {
    std::lock_guard lock(m_);
    holder = std::exchange(holder_, std::nullopt);
  }
  // Out of the lock: a Child's end kills it and hands the reaping to the blocking pool.
  holder.reset();
}

}  // namespace sandbox
