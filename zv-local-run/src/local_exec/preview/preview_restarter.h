// Remembering which command of which session started the server listening on each port, and
// starting that command again on request (in its own process group, output to a log file).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_exec/exec/executor.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/preview/preview_procs.h"
#include "local_exec/preview/preview_restart.h"
#include "posix/unique_fd.h"
#include "rt/watch.h"

namespace proc {
class Owner;
class ReadPipe;
}

namespace local_exec {

struct RestartOptions {
  std::filesystem::path log_dir;
  // A log past twice this is cut to about its last this many bytes, as a job's output is.
  std::size_t log_cap = 1'000'000;
  std::chrono::milliseconds scan_interval{5'000};
  std::chrono::milliseconds poll_interval{500};
  std::chrono::seconds record_ttl{86'400};
  std::shared_ptr<ProcProbe> probe;
  std::size_t max_records = 64;

  static RestartOptions create(std::filesystem::path log_dir);
};

struct Origin {
  ExecLaunch launch;
  std::string session_id;
  std::string owner;
  bool restarted = false;
};

struct LaunchRecord {
  std::string session_id;
  std::string owner;
  ExecLaunch launch;
  std::optional<std::string> cwd;
  std::chrono::steady_clock::time_point seen_at;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

struct Running {
  std::string session_id;
  std::shared_ptr<rt::Watch<std::optional<std::int32_t>>> exit;
  std::uint32_t pid = 0;
  bool alive() const { return !exit->value().has_value(); }
};

class PreviewRestarter : public std::enable_shared_from_this<PreviewRestarter> {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static std::shared_ptr<PreviewRestarter> create(RestartOptions options);

  const RestartOptions& options() const { return options_; }
  // The launch hook of one session's executor; it keeps the restarter alive no longer than it is.
  LaunchHook hook(std::string session_id, std::string owner);
  void track(const ExecLaunch& launch, const std::string& session_id, const std::string& owner, bool restarted);
  // One scan (blocking): true when live launches were pending.
  bool scan_once();
  std::optional<LaunchRecord> record(std::uint16_t port);
  void forget_session(const std::string& session_id, bool kill);
  void clear();

  // The restart runner: the command of the port's record started again and waited for up to
  // `wait` until the port listens. The started process is never killed here.
  // A launch that ran in the read-only sandbox runs in it again, with the deny lists of
  // `guard`, the policy the session has now (none: it is not restarted).
  boost::asio::awaitable<PreviewRestartResult> run(std::string session_id, std::string owner, std::uint16_t port,
                                                   std::chrono::seconds wait, std::optional<Sensitive> guard = {});
  // As run, but requests for the same session and port while one runs share its result.
  boost::asio::awaitable<PreviewRestartResult> restart(std::string session_id, std::string owner,
                                                       std::uint16_t port, std::chrono::seconds wait,
                                                       std::optional<Sensitive> guard = {});

  // For tests: the clock of `seen_at`, and the tables' sizes.
  void set_now(Now now) { now_ = std::move(now); }
  std::size_t pending_count();
  std::optional<Running> running(std::uint16_t port);

  explicit PreviewRestarter(RestartOptions options);

 private:
  struct Shared;
  void prune_locked();
  // Holds only a weak reference: the task starts after spawn returns, when the restarter may be gone.
  static boost::asio::awaitable<void> scan_loop(std::weak_ptr<PreviewRestarter> weak, std::chrono::milliseconds interval);
  static boost::asio::awaitable<void> scan_soon(std::shared_ptr<PreviewRestarter> me);
  static boost::asio::awaitable<void> run_shared(std::shared_ptr<PreviewRestarter> me, std::shared_ptr<Shared> shared,
                                                 std::string session_id, std::string owner, std::uint16_t port,
                                                 std::chrono::seconds wait, std::optional<Sensitive> guard);

  RestartOptions options_;
  Now now_;
  std::mutex pending_m_;
  std::map<std::uint32_t, Origin> pending_;
  std::mutex records_m_;
  std::map<std::uint16_t, LaunchRecord> records_;
  std::mutex inflight_m_;
  std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Shared>> inflight_;
  std::mutex running_m_;
  std::map<std::uint16_t, Running> running_;
  // What each session's restarts started, as a background job owns what it starts: live until
  // the session is forgotten with a kill, or the helper ends.
  std::multimap<std::string, std::shared_ptr<proc::Owner>> owners_;  // under running_m_
  std::atomic<bool> scan_scheduled_{false};
};

}  // namespace local_exec

namespace preview_restart {

// 30 when absent, else held between 5 and 45.
std::chrono::seconds clamp_wait(std::optional<std::int64_t> wait_seconds);
// Standard output and standard error of the restarted command: one file opened twice.
struct LogFds {
  int out = -1;
  int err = -1;
};
std::expected<LogFds, std::error_code> open_log(const std::filesystem::path& dir, const std::filesystem::path& file);
// The last 2,048 bytes of the log, from a character boundary, secrets of the environment masked.
std::string output_tail(const std::filesystem::path& file, const local_exec::EnvPairs& env);
// Copies the restarted command's output into its log file; past twice `cap` bytes the log is
// cut to about its last `cap`. `copied` turns true once the pipe has ended and all is written.
boost::asio::awaitable<void> copy_log(std::unique_ptr<proc::ReadPipe> pipe, posix::UniqueFd file, std::size_t cap,
                                      std::shared_ptr<rt::Watch<bool>> copied);
bool is_secret_name(std::string_view name);

}  // namespace preview_restart
