// Session state of one cloud session: construction, attach and detach with the background
// grace, connection state events, stop handles, policy tracking, hooks and request intake.

#include "local_exec/session/exec_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "json/members.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "local_exec/exec/executor.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/remote_confirm.h"
#include "local_exec/records/exec_records.h"
#include "rt/runtime.h"

namespace local_exec {

namespace asio = boost::asio;

// Keeps one session's state across its connections and takes in its requests. A request frame
// claims a slot under its id and a spawned coroutine runs it; both share one stop handle, through
// which cancelling and interrupting reach the request. Outgoing text goes to the sender of the
// current attachment, whose number lets a late detach or an old grace timer see that it has been
// overtaken. Hooks and senders are copied out under their mutex and used after it is released, so
// that slow or re-entrant calls do not hold it.
boost::asio::awaitable<void> ReconnectRequests::next() {
  auto changed = watch_->changed(seen_);
  auto [value, version] = co_await std::move(changed);
  (void)value;
  // The version just seen becomes the new baseline, so the next call waits for a later increment
  // instead of firing on this one again.
  seen_ = version;
}

ExecSession::ExecSession(std::string session_id, std::shared_ptr<Executor> executor,
                         std::optional<rt::Sender<SessionEvent>> events, std::chrono::milliseconds background_grace,
                         std::shared_ptr<rt::Clock> clock)
    : session_id_(std::move(session_id)),
      executor_(std::move(executor)),
      events_(std::move(events)),
      background_grace_(background_grace),
      clock_(std::move(clock)),
      remote_confirms_(std::make_shared<RemoteConfirms>(std::chrono::seconds(60), clock_)),
      runner_(exec::run_op) {}

ExecSession::~ExecSession() = default;

std::shared_ptr<ExecSession> ExecSession::create(std::string session_id, std::shared_ptr<Executor> executor,
                                                 std::optional<rt::Sender<SessionEvent>> events,
                                                 std::chrono::milliseconds background_grace,
                                                 std::shared_ptr<rt::Clock> clock) {
  return std::shared_ptr<ExecSession>(new ExecSession(std::move(session_id), std::move(executor), std::move(events),
                                                      background_grace, std::move(clock)));
}

std::optional<std::string> ExecSession::host_stop() const {
  std::lock_guard lock(host_stop_m_);
  return host_stop_;
}

void ExecSession::set_host_stop(std::string reason) {
  std::lock_guard lock(host_stop_m_);
  host_stop_ = std::move(reason);
}

std::string ExecSession::cancel_reason() const { return host_stop().value_or("revoked"); }

// Stores the settings before the channel is in place, so that a detach of the new id reads this
// connection's choice about resumable requests. Ids start at 1. Replacing an older attachment does
// not interrupt the running requests.
std::uint64_t ExecSession::attach_with(rt::Sender<std::string> sender, ResumeSettings settings) {
  {
    std::lock_guard lock(resume_m_);
    resume_ = settings;
  }
  std::uint64_t id = attach_seq_.fetch_add(1) + 1;
  // Declared outside the lock's scope, so the displaced sender is destroyed with channel_m_ free.
  std::optional<std::pair<std::uint64_t, rt::Sender<std::string>>> old;
  {
    std::lock_guard lock(channel_m_);
    old = std::move(channel_);
    channel_.emplace(id, std::move(sender));
  }
  return id;
}

void ExecSession::detach(std::uint64_t attach_id) {
  std::optional<std::pair<std::uint64_t, rt::Sender<std::string>>> old;
  {
    std::lock_guard lock(channel_m_);
    // A connection already replaced ends here: with attachment 3 in place, detach(2) touches
    // neither the requests nor the background jobs.
    if (!channel_ || channel_->first != attach_id) return;
    old = std::move(channel_);
    // A moved-from optional still counts as holding a value; without the reset, send() and the
    // grace timer would see a channel.
    channel_.reset();
  }
  old.reset();
  remote_confirms_->detach(attach_id);
  if (!resume().resume_requests) interrupt_running();
  // The shared pointer keeps the session alive until the grace has run out.
  rt::spawn(background_grace(shared_from_this(), attach_id));
}

asio::awaitable<void> ExecSession::background_grace(std::shared_ptr<ExecSession> self, std::uint64_t attach_id) {
  auto sleep = self->clock_->sleep(self->background_grace_);
  co_await std::move(sleep);
  {
    std::lock_guard lock(self->channel_m_);
    // The number catches an attach and detach within the grace: if 1 left and 2 came and went, the
    // timer of 1 stops here and the timer of 2 gives a full grace of its own.
    if (self->channel_ || self->attach_seq_.load() != attach_id) co_return;
  }
  self->executor_->kill_all_background();
}

bool ExecSession::send(std::string text) {
  rt::Sender<std::string> sender;
  {
    std::lock_guard lock(channel_m_);
    if (!channel_) return false;
    sender = channel_->second;
  }
  return sender.send(std::move(text));
}

boost::asio::awaitable<bool> ExecSession::push(std::string text) {
  rt::Sender<std::string> sender;
  {
    std::lock_guard lock(channel_m_);
    if (!channel_) co_return false;
    // Copied, because the lock must not be held across the wait for a full queue. A new attach
    // meanwhile does not redirect this text; it still goes to the channel taken here.
    sender = channel_->second;
  }
  auto pushing = sender.push(std::move(text));
  co_return co_await std::move(pushing);
}

std::pair<ChannelState, std::optional<std::string>> ExecSession::state() const {
  std::lock_guard lock(state_m_);
  return {state_, state_reason_};
}

void ExecSession::set_state_with(ChannelState state, std::optional<std::string> reason,
                                 std::optional<RetryInfo> retry) {
  {
    std::lock_guard lock(state_m_);
    // Repeating the same state and reason is silent, unless there are retry details: these are not
    // stored, only passed on in the event.
    if (state == state_ && reason == state_reason_ && !retry) return;
    state_ = state;
    state_reason_ = reason;
  }
  if (events_) events_->send(SessionEvent{SessionEvent::State{session_id_, state, std::move(reason), std::move(retry)}});
}

// The test and the change share one lock, so of several callers racing to stop the session one
// gets true, and the others do not overwrite its reason.
bool ExecSession::stop_unless_stopped(std::string reason) {
  {
    std::lock_guard lock(state_m_);
    if (state_ == ChannelState::Stopped) return false;
    state_ = ChannelState::Stopped;
    state_reason_ = reason;
  }
  if (events_)
    events_->send(SessionEvent{SessionEvent::State{session_id_, ChannelState::Stopped, std::move(reason), std::nullopt}});
  return true;
}

ReconnectRequests ExecSession::reconnect_requests() const {
  // Starting from the present version leaves out increments made before this call.
  return ReconnectRequests(reconnect_, reconnect_->get().second);
}

ResumeSettings ExecSession::resume() const {
  std::lock_guard lock(resume_m_);
  return resume_;
}

// An unknown id, a finished request and one that already has a stop reason all give false.
bool ExecSession::cancel(std::string_view request_id) {
  std::lock_guard lock(requests_m_);
  auto it = slots_.find(request_id);
  if (it == slots_.end()) return false;
  auto* running = std::get_if<Running>(&it->second);
  return running && running->stop->set(StopReason::Cancel);
}

// Sets the reason and does not wait for the requests to end; their slots stay as they are.
void ExecSession::stop_running(StopReason reason, std::size_t* newly) {
  std::lock_guard lock(requests_m_);
  for (auto& [id, slot] : slots_) {
    auto* running = std::get_if<Running>(&slot);
    // set() stands before the test of `newly`, so that interrupt_running(), which passes no
    // counter, still signals.
    if (running && running->stop->set(reason) && newly) ++*newly;
  }
}

std::size_t ExecSession::cancel_all() {
  std::size_t n = 0;
  stop_running(StopReason::Cancel, &n);
  return n;
}

void ExecSession::interrupt_running() { stop_running(StopReason::Interrupt, nullptr); }

std::size_t ExecSession::running() const {
  std::lock_guard lock(requests_m_);
  std::size_t n = 0;
  for (const auto& [id, slot] : slots_) n += std::holds_alternative<Running>(slot) ? 1 : 0;
  return n;
}

SessionPolicyHook ExecSession::policy_hook() const {
  std::lock_guard lock(hook_m_);
  return policy_hook_;
}

void ExecSession::set_policy_hook(SessionPolicyHook hook) {
  std::lock_guard lock(hook_m_);
  policy_hook_ = std::move(hook);
}

std::optional<ExecPolicy> ExecSession::applied_policy() const {
  std::lock_guard lock(policy_m_);
  return applied_policy_;
}

void ExecSession::set_applied_policy(ExecPolicy policy) {
  std::lock_guard lock(policy_m_);
  applied_policy_ = std::move(policy);
}

// Compares with the policy last applied; without one there is nothing to change. A changed scope
// or root list wins over a changed mode and leaves the applied policy as it was, so until
// set_applied_policy() is called, each further call with that difference asks for a reconnect
// again.
PolicyChange ExecSession::on_policy_changed(const ExecPolicy& policy) {
  std::optional<ExecPolicy> applied = applied_policy();
  if (!applied) return PolicyChange::Unchanged;
  if (applied->exec_scope != policy.exec_scope || applied->exec_roots != policy.exec_roots) {
    reconnect_->modify([](std::uint64_t& n) { ++n; });
    return PolicyChange::ReconnectRequested;
  }
  if (applied->sensitive_paths_mode != policy.sensitive_paths_mode) {
    SessionPolicyHook hook = policy_hook();
    if (hook) {
      // Built from the applied policy with the mode alone replaced, so that other differing fields
      // are not recorded as applied.
      ExecPolicy live = *applied;
      live.sensitive_paths_mode = policy.sensitive_paths_mode;
      (void)hook(live);
      set_applied_policy(std::move(live));
      return PolicyChange::AppliedLive;
    }
  }
  // Also reached when the mode differs but no hook is set; the applied policy then keeps its old
  // mode, and the next call finds the difference again.
  return PolicyChange::Unchanged;
}

std::shared_ptr<channel::McpPort> ExecSession::mcp() const {
  std::lock_guard lock(mcp_m_);
  return mcp_;
}

void ExecSession::set_mcp(std::shared_ptr<channel::McpPort> host) {
  std::lock_guard lock(mcp_m_);
  mcp_ = std::move(host);
}

std::shared_ptr<SessionRecorder> ExecSession::recorder() const {
  std::lock_guard lock(recorder_m_);
  return recorder_;
}

// The executor's hook is replaced first, then the recorder. A null recorder gives the executor a
// null hook.
void ExecSession::set_recorder(std::shared_ptr<SessionRecorder> recorder) {
  std::shared_ptr<const BgExitHook> hook;
  if (recorder) {
    auto inner = recorder->bg_exit_hook();
    hook = std::make_shared<const BgExitHook>(
        [inner](const std::string& id, std::optional<std::int32_t> code) {
          inner(id, code ? std::optional<std::int64_t>(*code) : std::nullopt);
        });
  }
  executor_->set_bg_exit_hook(std::move(hook));
  // Outlives the lock below, so a recorder last owned here is destroyed with recorder_m_ free.
  std::shared_ptr<SessionRecorder> old;
  {
    std::lock_guard lock(recorder_m_);
    old = std::exchange(recorder_, std::move(recorder));
  }
}

void ExecSession::set_on_request(std::function<void()> hook) {
  std::lock_guard lock(on_request_m_);
  on_request_ = std::move(hook);
}

void ExecSession::set_op_runner(OpRunner runner) {
  std::lock_guard lock(runner_m_);
  runner_ = std::move(runner);
}

void ExecSession::push_log(LogEntry entry) {
  log_.push(entry);
  if (events_) events_->send(SessionEvent{SessionEvent::Request{session_id_, std::move(entry)}});
}

// Checks the id, claims a slot, logs the request as running and spawns its task without waiting
// for it. The task gets `self` as a shared pointer and so keeps the session alive.
bool ExecSession::on_request(const std::shared_ptr<ExecSession>& self, const json::Value& frame) {
  const json::Value* id = frame.find("request_id");
  if (!id || !id->is_string() || id->as_string().empty()) {
    json::Value error = json::ObjectBuilder(2).add("code", "protocol").add("message", "request 缺少 request_id").take();
    self->send(json::to_string(json::ObjectBuilder(2).add("type", "error").add("error", std::move(error)).take()));
    return false;
  }

  RequestRun run;
  run.request_id = id->as_string();
  run.op = json::string_or(frame, "op");
  const json::Value* args = frame.find("args");
  // Missing args, or args that are not an object, become an empty object, so later code can rely
  // on the kind.
  run.args = args && args->is_object() ? *args : json::Value(json::Object{});
  const json::Value* timeout = frame.find("timeout_ms");
  if (timeout && timeout->is_u64()) run.timeout_ms = timeout->as_u64();
  run.purpose = remote_confirm::agent_purpose(frame.find("purpose"));
  run.stop = Stop::make();
  run.output = std::make_shared<OutputCache>();

  std::optional<std::string> replay;
  {
    // Lookup and insertion share one lock, so two frames with the same id cannot both start.
    std::lock_guard lock(self->requests_m_);
    auto it = self->slots_.find(run.request_id);
    if (it != self->slots_.end()) {
      // A repeat of a running request gets no answer here; a finished one is answered with its
      // stored frame and not run again.
      if (std::holds_alternative<Running>(it->second)) return false;
      replay = std::get<Done>(it->second).frame;
    } else {
      // The slot is in place before the task starts, so a cancel that comes in between already
      // marks the request.
      self->slots_.emplace(run.request_id, Running{run.stop, run.output});
    }
  }
  if (replay) {
    self->send(std::move(*replay));
    return false;
  }

  std::function<void()> hook;
  {
    std::lock_guard lock(self->on_request_m_);
    hook = self->on_request_;
  }
  // Reached by new requests only, as repeats have returned above.
  if (hook) hook();

  run.entry.request_id = run.request_id;
  run.entry.op = run.op;
  run.entry.summary = session::summarize(run.op, run.args);
  run.entry.status = "running";
  run.entry.started_at = self->clock_->now_ms();
  // Logged before the spawn, so that "running" precedes whatever the task reports.
  self->push_log(run.entry);

  if (run.op == "exec") run.cwd = policy::display(self->executor_->cwd());
  rt::spawn(request_task(self, std::move(run)));
  return true;
}

}  // namespace local_exec

namespace session {

boost::asio::awaitable<WaitOutcome> wait_select(rt::CancelToken token, std::chrono::milliseconds delay,
                                                std::shared_ptr<local_exec::ExecSession> session) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return WaitOutcome::Cancelled;
  // The version is read now, so a kick sent before this wait does not cut it short.
  auto kicked = session->kicks().changed(session->kicks().get().second);
  auto race = token.cancelled() || session->clock().sleep(delay) || std::move(kicked);
  auto r = co_await std::move(race);
  // The index is the place in the || chain of the operand that finished first: token 0, delay 1,
  // kick 2.
  switch (r.index()) {
    case 0: co_return WaitOutcome::Cancelled;
    case 1: co_return WaitOutcome::Elapsed;
    default: co_return WaitOutcome::Kicked;
  }
}

}  // namespace session
