// The local runs of this helper: the one active run and its uplink, the forward connection
// that brings cloud messages and approval answers down, each handed to the agent once, the
// forwards held while no run is up, and the hooks to the handoff service and to auto-resume.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "harness/local_harness.h"
#include "local_runs/held.h"
#include "local_runs/local_run_error.h"
#include "local_runs/notification_kind.h"
#include "local_runs/run_events.h"
#include "local_runs/run_status.h"
#include "local_runs/sync_events.h"
#include "local_runs/task_handle.h"
#include "local_runs/uplink.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace devices {
class Devices;
}
namespace net {
class WebSocket;
}

namespace local_runs {

using NotifyHook = std::function<void(NotificationKind kind, std::optional<std::string> session_id)>;
// The task it returns runs after the call has returned and the copy of the hook it was made from
// is gone: a coroutine lambda must not capture, and the task must own what it reads.
using ResumeHook = std::function<boost::asio::awaitable<void>(std::string session_id)>;

struct ActiveRun {
  std::string session_id;
  std::string run_id;
  std::int64_t control_epoch = 0;
  std::shared_ptr<LocalEventUplink> uplink;
  std::optional<TaskHandle> uplink_task;
};

struct ForwardOutcome {
  enum class Kind { Ended, Refused, Failed } kind = Kind::Ended;
  std::string text;  // Failed
};

// The waits of the forward connection; tests shorten them.
struct ForwardTiming {
  std::chrono::milliseconds first_frame{10'000};
  std::chrono::milliseconds handshake{15'000};
  std::chrono::milliseconds max_delay{60'000};
};

// The ping period and liveness bound of a "heartbeat_interval_ms" member (null when absent):
// hb is the value but at least 2,000 when it is a non-negative integer, else 30,000; the
// period hb / 2, the bound hb × 5 / 2, saturating.
std::pair<std::uint64_t, std::uint64_t> heartbeat_of(const json::Value* interval);

// "wss://" for "https://", "ws://" for "http://", then "/v1/ws"; none for another scheme.
std::optional<std::string> ws_endpoint_of(const std::string& base);

// The store key of a session's highest forwarded seq: "local_fwd_seq:{}".
std::string fwd_key(const std::string& session_id);
// The store key of the message ids a session's run handed to its agent (the latest
// `kDeliveredKept`), kept across restarts and removed when the run is stopped.
std::string delivered_key(const std::string& session_id);
inline constexpr std::size_t kDeliveredKept = 256;
// The store key of the echo a run owes for a message handed to its agent, from the hand-over
// until the commit that stores the echo: "local_echo_due:{session}:{client message id}".
std::string echo_due_key(const std::string& session_id, const std::string& client_msg_id);

class LocalRuns : public std::enable_shared_from_this<LocalRuns> {
 public:
  static std::shared_ptr<LocalRuns> create(std::shared_ptr<zorvick::Zorvick> server,
                                           std::shared_ptr<store::SharedStore> store,
                                           std::shared_ptr<harness::LocalHarness> harness,
                                           rt::Sender<LocalRunEvent> events, NotifyHook notify,
                                           std::string client_device_id, std::string client_version,
                                           std::shared_ptr<rt::Clock> clock = rt::system_clock());

  ~LocalRuns();

  const std::shared_ptr<harness::LocalHarness>& harness() const { return harness_; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  void set_timing(ForwardTiming timing) { timing_ = timing; }

  // Registry.
  std::shared_ptr<LocalEventUplink> activate(const std::string& session_id, const LocalRun& run);
  std::shared_ptr<LocalEventUplink> uplink_for(const std::string& session_id);
  std::shared_ptr<LocalEventUplink> active_uplink(const std::string& session_id) { return uplink_for(session_id); }
  void release(const std::string& session_id);
  // Until every event queued for the store is stored, within `limit`; false when it passed.
  boost::asio::awaitable<bool> events_stored(std::chrono::milliseconds limit);
  // The active run's view alone, read from memory.
  std::optional<ActiveView> active_view();
  // The view with the run's counts of stored events, read on the blocking pool.
  boost::asio::awaitable<LocalRunStatus> status();
  void start_forwarding();
  void stop_forwarding();
  void set_link(Forwarding state);
  Forwarding link();
  std::optional<std::string> ws_endpoint() const;
  // Registers the handoff service once; later calls are ignored.
  void set_sync_events(std::weak_ptr<SyncEvents> events);
  std::shared_ptr<SyncEvents> sync_events();
  void emit(LocalRunEvent event);

  // Starting a run: registration under the session's control epoch, activation, the uplink
  // task, the agent's binding and forwarding; then the first message and the held forwards.
  boost::asio::awaitable<std::expected<LocalRun, LocalRunError>> register_run(
      std::shared_ptr<devices::Devices> devices, std::string session_id, std::string harness_name,
      std::optional<std::string> harness_version, std::optional<std::string> model,
      std::optional<ClientMessage> initial_message);
  boost::asio::awaitable<void> deliver_initial(std::string session_id, ClientMessage message);
  boost::asio::awaitable<void> replay_held(std::string session_id);

  // Forwarded messages and approval answers, and the desktop's own.
  boost::asio::awaitable<void> on_message(std::string session_id, ClientMessage message, std::optional<std::int64_t> seq);
  // The desktop's message: as `on_message`, but refused with the store's error, before the
  // agent has it, while the store takes no writes; and once handed over, done only when its
  // echo is on the disk (else the same error, the echo kept queued until the store takes it).
  boost::asio::awaitable<std::expected<void, LocalRunError>> send(std::string session_id, ClientMessage message);
  boost::asio::awaitable<void> on_approval(std::string session_id, AnswerApprovalArgs args);
  // The desktop's answer: as `on_approval`, refused and done by the rule of `send`, its
  // "approval_resolved" record in place of the echo.
  boost::asio::awaitable<std::expected<void, LocalRunError>> answer_approval(std::string session_id,
                                                                             AnswerApprovalArgs args);

  // Held forwards.
  void hold(const std::string& session_id, Forward forward);
  void drop_held(const std::string& session_id);
  void set_resume_hook(ResumeHook hook);
  // Takes the session out of the resume marks and its held forwards out of the queues.
  std::vector<Forward> take_held(const std::string& session_id);

  // The forward connection.
  // Until refused twice in a row or the token is cancelled.
  boost::asio::awaitable<void> forward_loop(rt::CancelToken token = {});
  boost::asio::awaitable<ForwardOutcome> connect_once(rt::CancelToken token = {});
  boost::asio::awaitable<void> handle_event(json::Value event);

 private:
  LocalRuns(std::shared_ptr<zorvick::Zorvick> server, std::shared_ptr<store::SharedStore> store,
            std::shared_ptr<harness::LocalHarness> harness, rt::Sender<LocalRunEvent> events, NotifyHook notify,
            std::string client_device_id, std::string client_version, std::shared_ptr<rt::Clock> clock);
  boost::asio::awaitable<ForwardOutcome> session(std::shared_ptr<net::WebSocket> ws, rt::CancelToken token);
  // The loop's own link changes; none once its task was stopped.
  void set_link_unless(const rt::CancelToken& token, Forwarding state);
  bool reserve(std::mutex& m, std::set<std::string>& set, const std::string& id);
  void unreserve(std::mutex& m, std::set<std::string>& set, const std::string& id);
  // What the record of a message's one hand-over found: Before when it was handed over before a
  // restart; New once the id is stored (on the blocking pool), with the echo the run then owes;
  // Unstored (with the store's error) when the store could not keep them.
  enum class Reserved { New, Before, Unstored };
  struct Record {
    Reserved reserved = Reserved::New;
    std::string unstored;
  };
  // The harness's last step before it writes the message to the agent, once the agent is up: the
  // record made into `*record`. It keeps the message back when it was handed over before, and
  // when the store could not keep the record and `refuse_unstored` is set.
  harness::BeforeHandOver hand_over_record(const std::string& session_id, const std::string& id,
                                           std::optional<json::Value> echo, bool refuse_unstored,
                                           std::shared_ptr<Record> record);
  // Echoes owed by a run that ended before storing them, pushed to `uplink`.
  boost::asio::awaitable<void> push_owed_echoes(std::string session_id, std::shared_ptr<LocalEventUplink> uplink);
  // A hand-over that failed: the id may come again.
  boost::asio::awaitable<void> unreserve_message(const std::string& session_id, const std::string& id);
  boost::asio::awaitable<void> store_seq(std::string session_id, std::int64_t seq);
  // `on_message` and `send`: the desktop's own message (`from_desktop`) hears of a store that
  // cannot record it; a forward has no one to refuse and goes on.
  boost::asio::awaitable<std::expected<void, LocalRunError>> hand_over(std::string session_id, ClientMessage message,
                                                                       std::optional<std::int64_t> seq,
                                                                       bool from_desktop);
  // `on_approval` and `answer_approval`, as `hand_over` is for messages.
  boost::asio::awaitable<std::expected<void, LocalRunError>> resolve(std::string session_id, AnswerApprovalArgs args,
                                                                     bool from_desktop);
  // The desktop's own input, before the agent has it: the store's error while it takes no writes.
  std::expected<void, LocalRunError> store_taking() const;
  // The event a hand-over owes its run (`what` names it in the log). The desktop's own waits until
  // it is on the disk and gives the store's error when it is not (the event stays queued); a
  // forward's is queued and goes on.
  boost::asio::awaitable<std::expected<void, LocalRunError>> record_event(std::shared_ptr<LocalEventUplink> uplink,
                                                                          std::string type, json::Value payload,
                                                                          std::vector<std::string> settles,
                                                                          bool from_desktop, std::string what);
  // The desktop's repeat of what was handed over before: done once what its run was given before
  // it is on the disk, as the first one's reply may have come before its record was.
  boost::asio::awaitable<std::expected<void, LocalRunError>> earlier_stored(std::shared_ptr<LocalEventUplink> uplink);
  // The warning and the "delivery_failed" event of a hand-over the agent refused.
  void report_failure(const std::string& session_id, std::string what, std::string_view log,
                      const harness::HarnessError& e);

  std::string client_device_id_;
  std::string client_version_;
  std::shared_ptr<zorvick::Zorvick> server_;
  std::shared_ptr<store::SharedStore> store_;
  // The one writer of the store's outbox, shared by the uplinks of every run.
  std::shared_ptr<store::OutboxWriter> writer_;
  std::shared_ptr<harness::LocalHarness> harness_;
  rt::Sender<LocalRunEvent> events_;
  NotifyHook notify_;
  std::shared_ptr<rt::Clock> clock_;
  ForwardTiming timing_;

  std::mutex active_m_;
  std::optional<ActiveRun> active_;
  std::mutex task_m_;
  std::optional<TaskHandle> forward_task_;
  std::mutex link_m_;
  Forwarding link_ = Forwarding::Off;
  std::mutex approvals_m_;
  std::set<std::string> resolved_approvals_;
  std::mutex messages_m_;
  std::set<std::string> delivered_messages_;
  std::mutex sync_m_;
  bool sync_set_ = false;
  std::weak_ptr<SyncEvents> sync_events_;
  std::mutex held_m_;
  HeldQueues held_;
  std::mutex resuming_m_;
  std::set<std::string> resuming_;
  std::mutex hook_m_;
  ResumeHook resume_hook_;
};

}  // namespace local_runs
