// One cloud session's request state on this computer: the attached connection, the running
// and finished requests with their stop signals and stored results, output kept for replay,
// the request log the desktop sees, the connection state, and the hooks of other services.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "local_exec/exec_policy.h"
#include "local_exec/op_runner.h"
#include "local_exec/records/output_cache.h"
#include "local_exec/records/request_log.h"
#include "local_exec/session/session_events.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/queue.h"
#include "rt/watch.h"

namespace channel {
class McpPort;
}

namespace local_exec {

class Executor;
class RemoteConfirms;
class SessionRecorder;

// Read from the welcome: how long finished results are kept, and whether running requests
// survive a lost connection.
struct ResumeSettings {
  std::chrono::milliseconds retain{600'000};
  bool resume_requests = false;
};

enum class PolicyChange { Unchanged, AppliedLive, ReconnectRequested };

// Takes a policy, gives the session's roots under it.
using SessionPolicyHook = std::function<std::vector<std::string>(const ExecPolicy&)>;

// Fires on the first increment of the session's reconnect counter after it was taken.
class ReconnectRequests {
 public:
  ReconnectRequests(std::shared_ptr<rt::Watch<std::uint64_t>> watch, std::uint64_t seen)
      : watch_(std::move(watch)), seen_(seen) {}
  boost::asio::awaitable<void> next();

 private:
  std::shared_ptr<rt::Watch<std::uint64_t>> watch_;
  std::uint64_t seen_;
};

class ExecSession : public std::enable_shared_from_this<ExecSession> {
 public:
  static constexpr std::size_t kFinishedKept = 2000;
  // The bytes of the results kept for queries and of the output kept beside them, together.
  static constexpr std::size_t kFinishedBytes = 16u << 20;
  static constexpr std::size_t kQueryIds = 200;

  // `events` is absent for the sessions of standby connections. Timers (the background grace,
  // the age of stored results, the output wait) run on `clock`.
  static std::shared_ptr<ExecSession> create(std::string session_id, std::shared_ptr<Executor> executor,
                                             std::optional<rt::Sender<SessionEvent>> events,
                                             std::chrono::milliseconds background_grace,
                                             std::shared_ptr<rt::Clock> clock = rt::system_clock());
  ~ExecSession();

  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<Executor>& executor() const { return executor_; }
  const std::shared_ptr<RemoteConfirms>& remote_confirms() const { return remote_confirms_; }
  rt::Clock& clock() const { return *clock_; }

  bool going_away() const { return going_away_.load(); }
  void set_going_away() { going_away_.store(true); }
  bool stopped_by_cancel() const { return stopped_by_cancel_.load(); }
  // Gives the previous mark.
  bool mark_stopped_by_cancel() { return stopped_by_cancel_.exchange(true); }
  std::optional<std::string> host_stop() const;
  void set_host_stop(std::string reason);
  // The host-stop reason, else "revoked".
  std::string cancel_reason() const;

  // Connection bookkeeping.
  std::uint64_t attach_with(rt::Sender<std::string> sender, ResumeSettings settings);
  // Only the current attachment's id has an effect. Without resumable requests the running
  // ones are interrupted; background jobs end after the grace unless a new attach comes.
  void detach(std::uint64_t attach_id);
  // False when no channel is attached or its queue refuses the text (then dropped).
  bool send(std::string text);
  // The same, waiting while the channel's queue is full.
  boost::asio::awaitable<bool> push(std::string text);
  std::pair<ChannelState, std::optional<std::string>> state() const;
  void set_state_with(ChannelState state, std::optional<std::string> reason, std::optional<RetryInfo> retry);
  void set_state(ChannelState state) { set_state_with(state, std::nullopt, std::nullopt); }
  bool stop_unless_stopped(std::string reason);
  ReconnectRequests reconnect_requests() const;
  // Wakes whoever waits between connection attempts right now: a waiter takes the counter's
  // version when it starts waiting and wakes on the next increment only.
  void kick() { kicks_.modify([](std::uint64_t& n) { ++n; }); }
  rt::Watch<std::uint64_t>& kicks() { return kicks_; }
  rt::Watch<std::uint64_t>& reconnect_watch() { return *reconnect_; }
  ResumeSettings resume() const;

  // Stop handles of running requests; each answers whether it newly set a reason.
  bool cancel(std::string_view request_id);
  std::size_t cancel_all();
  void interrupt_running();
  std::size_t running() const;

  // Policy tracking.
  SessionPolicyHook policy_hook() const;
  void set_policy_hook(SessionPolicyHook hook);
  std::optional<ExecPolicy> applied_policy() const;
  void set_applied_policy(ExecPolicy policy);
  PolicyChange on_policy_changed(const ExecPolicy& policy);

  // Hooks of other services.
  // The session's MCP host, as the channel reaches it.
  std::shared_ptr<channel::McpPort> mcp() const;
  void set_mcp(std::shared_ptr<channel::McpPort> host);
  std::shared_ptr<SessionRecorder> recorder() const;
  // Also makes the recorder hear of the executor's background job ends.
  void set_recorder(std::shared_ptr<SessionRecorder> recorder);
  void set_on_request(std::function<void()> hook);
  // Replaces the operation runner (exec::run_op unless a test gives another).
  void set_op_runner(OpRunner runner);

  // A "request" frame; true when a new request was started.
  static bool on_request(const std::shared_ptr<ExecSession>& session, const json::Value& frame);
  // A "query" frame, answered through send(); gives the number of ids answered.
  std::size_t on_query(const json::Value& frame);

  std::vector<LogEntry> log() const { return log_.entries(); }

 private:
  // A request's output kept for replay lives in its slot from intake on, so that a query finds
  // it whether the request is running or has just finished; its contents are under outputs_m_.
  struct Running {
    std::shared_ptr<Stop> stop;
    std::shared_ptr<OutputCache> output;
  };
  struct Done {
    std::string frame;
    std::int64_t stored_mono_ms = 0;
    std::shared_ptr<OutputCache> output;  // none when nothing is kept
    std::size_t output_bytes = 0;         // counted in kept_bytes_
    bool output_lost = false;             // frames were let go: by the cache, or by the budget
  };
  using Slot = std::variant<Running, Done>;

  struct RequestRun {
    std::string request_id;
    std::string op;
    json::Value args;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> purpose;
    std::shared_ptr<Stop> stop;
    LogEntry entry;
    std::optional<std::string> cwd;
    std::shared_ptr<OutputCache> output;
  };

  ExecSession(std::string session_id, std::shared_ptr<Executor> executor,
              std::optional<rt::Sender<SessionEvent>> events, std::chrono::milliseconds background_grace,
              std::shared_ptr<rt::Clock> clock);

  static boost::asio::awaitable<void> request_task(std::shared_ptr<ExecSession> self, RequestRun run);
  static boost::asio::awaitable<void> pump_output(std::shared_ptr<ExecSession> self, std::string request_id,
                                                  std::shared_ptr<OutputCache> cache, rt::Receiver<OutputItem> items,
                                                  std::shared_ptr<rt::Watch<bool>> done);
  static boost::asio::awaitable<void> background_grace(std::shared_ptr<ExecSession> self,
                                                       std::uint64_t attach_id);
  void finish_request(RequestRun& run, OpOutcome outcome, std::optional<StopReason> reason,
                      std::chrono::milliseconds elapsed);
  void prune_finished();
  // Under requests_m_: keeps the finished requests within their count and bytes, the oldest
  // output going before any result; what is let go is handed to `freed`, to be released
  // after the lock.
  void bound_finished(std::vector<std::shared_ptr<OutputCache>>& freed);
  void forget_oldest(std::vector<std::shared_ptr<OutputCache>>& freed);  // finished_ not empty
  bool drop_oldest_output(std::vector<std::shared_ptr<OutputCache>>& freed);
  void push_log(LogEntry entry);
  void stop_running(StopReason reason, std::size_t* newly);

  const std::string session_id_;
  const std::shared_ptr<Executor> executor_;
  const std::optional<rt::Sender<SessionEvent>> events_;
  const std::chrono::milliseconds background_grace_;
  const std::shared_ptr<rt::Clock> clock_;
  const std::shared_ptr<RemoteConfirms> remote_confirms_;

  mutable std::mutex requests_m_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::deque<std::string> finished_;
  // The ids in finished_ whose slot keeps output, in the same order.
  std::deque<std::string> finished_outputs_;
  std::size_t kept_bytes_ = 0;                // of the Done slots' frames and output

  mutable std::mutex channel_m_;
  std::optional<std::pair<std::uint64_t, rt::Sender<std::string>>> channel_;

  RequestLog log_;

  mutable std::mutex state_m_;
  ChannelState state_ = ChannelState::Connecting;
  std::optional<std::string> state_reason_;

  rt::Watch<std::uint64_t> kicks_{0};

  mutable std::mutex mcp_m_;
  std::shared_ptr<channel::McpPort> mcp_;
  mutable std::mutex hook_m_;
  SessionPolicyHook policy_hook_;
  mutable std::mutex policy_m_;
  std::optional<ExecPolicy> applied_policy_;
  std::shared_ptr<rt::Watch<std::uint64_t>> reconnect_ = std::make_shared<rt::Watch<std::uint64_t>>(0);
  mutable std::mutex resume_m_;
  ResumeSettings resume_;
  mutable std::mutex outputs_m_;  // the contents of every slot's OutputCache
  mutable std::mutex host_stop_m_;
  std::optional<std::string> host_stop_;
  mutable std::mutex on_request_m_;
  std::function<void()> on_request_;
  mutable std::mutex recorder_m_;
  std::shared_ptr<SessionRecorder> recorder_;
  mutable std::mutex runner_m_;
  OpRunner runner_;

  std::atomic<std::uint64_t> attach_seq_{0};
  std::atomic<bool> going_away_{false};
  std::atomic<bool> stopped_by_cancel_{false};
};

}  // namespace local_exec

namespace session {

enum class WaitOutcome { Cancelled, Elapsed, Kicked };

// Between connection attempts: the first of the token, the delay (on the session's clock) and
// the session's kick.
boost::asio::awaitable<WaitOutcome> wait_select(rt::CancelToken token, std::chrono::milliseconds delay,
                                                std::shared_ptr<local_exec::ExecSession> session);

}  // namespace session
