// The local-run registry, starting a run, forwarded messages and approvals, held forwards.

#include "local_runs/local_runs.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <vector>

#include "devices/devices.h"
#include "json/write.h"
#include "logging/log.h"
#include "rt/crash_point.h"
#include "rt/runtime.h"
#include "store/outbox_writer.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace local_runs {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Holds the one active run and brings messages and approvals to its agent. register_run makes the
// run known to the server and activates its uplink; from then on hand_over and resolve find that
// uplink, give the input to the harness and record an event of it. Input for a session without a
// run waits in held_, and hold may start a resume; replay_held later sends it through the same
// path. Ids are reserved before each hand-over, and message ids are also stored, so that a repeat
// does not reach the agent twice.
constexpr std::string_view kLog = "local_run";
// How long the desktop's message or answer waits for its record to reach the disk before it
// hears of it.
constexpr std::chrono::milliseconds kRecordStored = 5s;

bool known_harness(std::string_view name) {
  for (std::string_view n : {"claude_code", "codex", "pi", "opencode", "hermes", "deepseek_dsh"}) {
    if (n == name) return true;
  }
  return false;
}

// Waits on a real timer, not on the registry's clock_.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string fwd_key(const std::string& session_id) { return "local_fwd_seq:" + session_id; }
std::string delivered_key(const std::string& session_id) { return "local_delivered:" + session_id; }
// With an empty message id the key is the common beginning of the session's owed echoes, which
// push_owed_echoes searches by. The order of the parts must therefore stay as it is.
std::string echo_due_key(const std::string& session_id, const std::string& client_msg_id) {
  return "local_echo_due:" + session_id + ":" + client_msg_id;
}

// Swaps the scheme and adds the path; 8 and 7 are the lengths of the two beginnings cut off. The
// match is case-sensitive, and a base with another scheme gives nothing, which connect_once
// reports as not configured.
std::optional<std::string> ws_endpoint_of(const std::string& base) {
  std::string converted;
  if (base.starts_with("https://")) {
    converted = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    converted = "ws://" + base.substr(7);
  } else {
    return std::nullopt;
  }
  return converted + "/v1/ws";
}

// Gives the ping period, half the interval, and the allowed silence, two and a half times the
// interval. The default 30,000 gives 15,000 and 75,000; 500 is raised to 2,000 and gives 1,000 and
// 5,000. A missing, negative or non-integer value keeps the default.
std::pair<std::uint64_t, std::uint64_t> heartbeat_of(const json::Value* interval) {
  std::uint64_t hb = 30'000;
  if (interval && interval->is_u64()) hb = std::max<std::uint64_t>(interval->as_u64(), 2'000);
  if (interval && interval->is_i64() && interval->as_i64() >= 0) {
    hb = std::max<std::uint64_t>(static_cast<std::uint64_t>(interval->as_i64()), 2'000);
  }
  // Multiplied before it is halved, so that an odd interval loses less; the cap keeps a huge one
  // from wrapping round to a short silence.
  std::uint64_t five = hb > UINT64_MAX / 5 ? UINT64_MAX : hb * 5;
  return {hb / 2, five / 2};
}

// The object must be owned by a shared_ptr, since status and start_forwarding call
// shared_from_this.
std::shared_ptr<LocalRuns> LocalRuns::create(std::shared_ptr<zorvick::Zorvick> server,
                                             std::shared_ptr<store::SharedStore> store,
                                             std::shared_ptr<harness::LocalHarness> harness,
                                             rt::Sender<LocalRunEvent> events, NotifyHook notify,
                                             std::string client_device_id, std::string client_version,
                                             std::shared_ptr<rt::Clock> clock) {
  return std::shared_ptr<LocalRuns>(new LocalRuns(std::move(server), std::move(store), std::move(harness),
                                                  std::move(events), std::move(notify), std::move(client_device_id),
                                                  std::move(client_version), std::move(clock)));
}

// writer_ is built from store_ and from the clock parameter that clock_ later takes over. Members
// are initialised in the order the class declares them, so store_ has to stand before writer_
// there and clock_ after it.
LocalRuns::LocalRuns(std::shared_ptr<zorvick::Zorvick> server, std::shared_ptr<store::SharedStore> store,
                     std::shared_ptr<harness::LocalHarness> harness, rt::Sender<LocalRunEvent> events,
                     NotifyHook notify, std::string client_device_id, std::string client_version,
                     std::shared_ptr<rt::Clock> clock)
    : client_device_id_(std::move(client_device_id)),
      client_version_(std::move(client_version)),
      server_(std::move(server)),
      store_(std::move(store)),
      writer_(store::OutboxWriter::create(store_, clock)),
      harness_(std::move(harness)),
      events_(std::move(events)),
      notify_(std::move(notify)),
      clock_(std::move(clock)) {
  // A store that takes no writes is news for the desktop, once per session while it lasts: the
  // run's events wait in the writer (pending in the status) and go up when it takes them again.
  writer_->on_failing([events = events_](const store::StoreError&, std::vector<std::string> sessions) {
    // Works on its own copy of the sender and not on the registry, so it needs nothing of this
    // object when the writer calls it.
    for (auto& s : sessions) events.send(LocalRunEvent{LocalRunEvent::UplinkError{std::move(s), "STORE"}});
  });
}

LocalRuns::~LocalRuns() {
  // The uplink task holds its uplink, not the registry: it ends with the registry that started it.
  if (active_ && active_->uplink_task) active_->uplink_task->abort();
  writer_->close();
}

// ---- registry ----

std::shared_ptr<LocalEventUplink> LocalRuns::activate(const std::string& session_id, const LocalRun& run) {
  // The uplink gets its reclaim hook before it is put into active_, so other calls cannot find it
  // without one.
  auto uplink = std::make_shared<LocalEventUplink>(server_, store_, writer_, session_id, run, events_, clock_);
  std::optional<std::weak_ptr<SyncEvents>> registered;
  {
    std::lock_guard lock(sync_m_);
    // sync_set_ tells a target that was never registered from one that has gone; the weak pointer
    // alone reads the same for both.
    if (sync_set_) registered = sync_events_;
  }
  if (registered) {
    // The hook holds the target weakly, so an uplink does not keep it alive; once it has gone, a
    // reclaim is not passed on.
    uplink->set_reclaim_hook([weak = *registered](const std::string& id, std::optional<std::int64_t> current) {
      if (auto strong = weak.lock()) strong->on_reclaimed(id, current);
    });
  }
  std::optional<ActiveRun> previous;
  {
    std::lock_guard lock(active_m_);
    // Replaces whatever run was active, one of the same session too. The new entry has no task
    // yet: register_run adds it after the spawn.
    previous = std::exchange(active_, ActiveRun{session_id, run.run_id, run.control_epoch, uplink, std::nullopt});
  }
  if (previous && previous->uplink_task) previous->uplink_task->abort();
  return uplink;
}

// A null result is how hand_over and resolve learn that the input has to be held.
std::shared_ptr<LocalEventUplink> LocalRuns::uplink_for(const std::string& session_id) {
  std::lock_guard lock(active_m_);
  if (active_ && active_->session_id == session_id) return active_->uplink;
  return nullptr;
}

void LocalRuns::release(const std::string& session_id) {
  std::optional<ActiveRun> taken;
  {
    std::lock_guard lock(active_m_);
    // A call for a session that is not the active one changes nothing, so a late release cannot
    // end the run that took its place.
    if (active_ && active_->session_id == session_id) taken = std::exchange(active_, std::nullopt);
  }
  if (taken && taken->uplink_task) taken->uplink_task->abort();
  if (!taken) return;
  auto guard = store_->lock();
  // Removes the stored ids only. The set in memory keeps its own, so a copy that comes again in
  // this process is still recognised.
  if (auto removed = guard->remove(delivered_key(session_id)); !removed) {
    logging::warn(kLog, "delivered message ids not removed: " + removed.error().display());
  }
}

asio::awaitable<bool> LocalRuns::events_stored(std::chrono::milliseconds limit) { return writer_->idle(limit); }

std::optional<ActiveView> LocalRuns::active_view() {
  std::lock_guard lock(active_m_);
  if (!active_) return std::nullopt;
  // Copied under the lock, so the four values belong to the same run even if another is activated
  // right after.
  return ActiveView{active_->session_id, active_->run_id, active_->control_epoch, active_->uplink->reclaimed()};
}

asio::awaitable<LocalRunStatus> LocalRuns::status() {
  // Keeps the registry alive while the counting is awaited.
  auto self = shared_from_this();
  LocalRunStatus out;
  out.active = active_view();
  if (out.active) {
    // The counts wait for the store's lock, which the outbox writer holds across its synced
    // commit: they are read on the pool.
    auto counting = store_->run([run_id = out.active->run_id, writer = writer_](store::Store& s) {
      // Events the writer holds (a commit under way, or failing) are pending as much as the
      // stored rows; under the handle's lock no event is in both.
      auto pending = static_cast<std::uint64_t>(s.outbox_count(run_id, store::kPending).value_or(0)) +
                     writer->queued(run_id);
      // A count that cannot be read shows as 0 and does not make the status fail.
      auto reclaimed = static_cast<std::uint64_t>(s.outbox_count(run_id, store::kReclaimed).value_or(0));
      return std::pair{pending, reclaimed};
    });
    std::tie(out.pending, out.reclaimed) = co_await std::move(counting);
  }
  out.forwarding = link();
  co_return out;
}

void LocalRuns::start_forwarding() {
  TaskHandle task = TaskHandle::unstarted();
  {
    std::lock_guard lock(task_m_);
    if (forward_task_ && !forward_task_->finished()) return;
    // The handle is stored before its task starts, under the same lock as the check, so two calls
    // at once cannot both start a loop. While the stored task has not finished, a further call
    // does nothing.
    forward_task_ = task;
  }
  task.start(shared_from_this(), [this](rt::CancelToken token) { return forward_loop(std::move(token)); });
}

void LocalRuns::stop_forwarding() {
  std::optional<TaskHandle> task;
  {
    std::lock_guard lock(task_m_);
    task = std::exchange(forward_task_, std::nullopt);
  }
  if (task) task->abort();
  // Comes after the abort: a loop that is already cancelled can no longer write its own state over
  // Off.
  set_link(Forwarding::Off);
}

void LocalRuns::set_link(Forwarding state) {
  std::lock_guard lock(link_m_);
  link_ = state;
}

void LocalRuns::set_link_unless(const rt::CancelToken& token, Forwarding state) {
  std::lock_guard lock(link_m_);
  // The token is asked under the lock that guards the write. With a check outside it, a stop could
  // set Off between the two and the old loop would then overwrite it.
  if (!token.is_cancelled()) link_ = state;
}

Forwarding LocalRuns::link() {
  std::lock_guard lock(link_m_);
  return link_;
}

std::optional<std::string> LocalRuns::ws_endpoint() const {
  if (!server_ || !server_->config()) return std::nullopt;
  return ws_endpoint_of(server_->config()->base);
}

void LocalRuns::set_sync_events(std::weak_ptr<SyncEvents> events) {
  std::lock_guard lock(sync_m_);
  // The first registration stays and later ones are ignored. It has to come before activate,
  // because an uplink made earlier is not given a reclaim hook afterwards.
  if (sync_set_) return;
  sync_set_ = true;
  sync_events_ = std::move(events);
}

// Null both before a target is registered and after it has gone, so callers test it each time.
std::shared_ptr<SyncEvents> LocalRuns::sync_events() {
  std::lock_guard lock(sync_m_);
  return sync_events_.lock();
}

void LocalRuns::emit(LocalRunEvent event) { events_.send(std::move(event)); }

// ---- starting a run ----

asio::awaitable<std::expected<LocalRun, LocalRunError>> LocalRuns::register_run(
    std::shared_ptr<devices::Devices> devices, std::string session_id, std::string harness_name,
    std::optional<std::string> harness_version, std::optional<std::string> model,
    std::optional<ClientMessage> initial_message) {
  using Out = std::expected<LocalRun, LocalRunError>;
  auto registering = devices->ensure_registered(server_);
  auto device = co_await std::move(registering);
  if (!device) co_return Out(std::unexpected(LocalRunError::from_dev(device.error())));
  // A session id of nothing but white space is refused like an unknown harness, before it becomes
  // part of a request path.
  if (!known_harness(harness_name) || unicode::trim(session_id).empty()) {
    co_return Out(std::unexpected(LocalRunError::invalid_argument()));
  }
  const std::string path = "/v1/sessions/" + zorvick::path_segment(session_id);
  auto reading = server_->request(zorvick::Method::Get, path);
  auto session = co_await std::move(reading);
  if (!session) co_return Out(std::unexpected(LocalRunError(session.error())));
  const json::Value* side = session->find("control_side");
  if (!side || !side->is_string() || side->as_string() != "local") {
    // The conflict is made here, without a request to register: a session that is not controlled
    // locally cannot be given a run.
    co_return Out(std::unexpected(LocalRunError(zorvick::ZvError::refused(409, "CONFLICT", std::nullopt))));
  }
  auto epoch = signed_of(session->find("control_epoch"));
  // The epoch read here goes back in the request, so the server can answer with a stale epoch if
  // control has moved since.
  if (!epoch) co_return Out(std::unexpected(LocalRunError(zorvick::ZvError::unexpected_response())));

  json::Object body{{"session_id", session_id},
                    {"device_id", *device},
                    {"control_epoch", json::Value::i64(*epoch)},
                    {"harness", harness_name},
                    {"client_version", devices->client_version()}};
  if (harness_version && !harness_version->empty()) body.push_back("harness_version", *harness_version);
  if (model && !model->empty()) body.push_back("model", *model);
  if (initial_message) body.push_back("initial_message", initial_message->serialize());
  const json::Value request_body(std::move(body));
  // Made once, outside the loop: when an answer is lost on the way, the next attempt carries the
  // same key and the server can tell it from a second run.
  const std::string key = zorvick::idempotency_key();

  std::optional<LocalRun> run;
  // Sends at most three times, 300 ms apart, and repeats only after a network error. An answer
  // that did arrive, refused or unreadable, ends the loop at once.
  for (int attempt = 1;; ++attempt) {
    auto sending = server_->send(zorvick::Method::Post, path + "/local-runs", request_body, {{"Idempotency-Key", key}});
    auto answer = co_await std::move(sending);
    if (!answer) {
      if (answer.error().kind() != zorvick::ZvError::Kind::Network) co_return Out(std::unexpected(LocalRunError(answer.error())));
      auto pausing = pause(300ms);
      co_await std::move(pausing);
      if (attempt >= 3) co_return Out(std::unexpected(LocalRunError(answer.error())));
      continue;
    }
    if (answer->status < 200 || answer->status > 299) co_return Out(std::unexpected(map_error(answer->status, answer->body)));
    auto read = LocalRun::from_value(answer->body);
    if (!read) co_return Out(std::unexpected(LocalRunError(zorvick::ZvError::unexpected_response())));
    run = std::move(*read);
    break;
  }

  // From here on forwards for the session find its uplink and are no longer held.
  auto uplink = activate(session_id, *run);
  TaskHandle task = uplink->spawn();
  {
    std::lock_guard lock(active_m_);
    if (active_) active_->uplink_task = task;
  }
  harness_->bind(std::make_shared<UplinkHandle>(uplink));
  // A run of this session that was cut off may have handed a message over without its echo being
  // stored; such echoes go up with the new run.
  auto owing = push_owed_echoes(session_id, uplink);
  co_await std::move(owing);
  // Comes last, when the harness is bound and the uplink is in place for whatever the connection
  // brings down.
  start_forwarding();
  logging::info(kLog, "local run registered", {{"session_id", session_id}, {"run_id", run->run_id}});
  co_return Out(std::move(*run));
}

// Gives the agent the message a run begins with. Unlike hand_over it records no echo and no seq,
// and without a run it ignores the message instead of holding it.
asio::awaitable<void> LocalRuns::deliver_initial(std::string session_id, ClientMessage message) {
  if (!uplink_for(session_id)) {
    logging::info(kLog, "initial message for a session without a local run here: ignored");
    co_return;
  }
  if (message.session_id != session_id) {
    logging::warn(kLog, "initial message names another session: not delivered");
    emit(LocalRunEvent{LocalRunEvent::DeliveryFailed{session_id, "message", "session_mismatch"}});
    co_return;
  }
  // Copied because the message is moved into the harness before the id is needed again.
  std::string id = message.client_msg_id;
  if (!reserve(messages_m_, delivered_messages_, id)) co_return;
  // Neither an echo nor a refusal is asked for, so a store that cannot keep the id does not stop
  // this message.
  auto delivering = harness_->deliver_message(
      std::move(message), hand_over_record(session_id, id, std::nullopt, false, std::make_shared<Record>()));
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    // Gives the id free again, or a later copy of the message would pass for one already
    // delivered.
    auto unreserving = unreserve_message(session_id, id);
    co_await std::move(unreserving);
    report_failure(session_id, "message", "deliver initial message failed: ", delivered.error());
  }
}

std::vector<Forward> LocalRuns::take_held(const std::string& session_id) {
  {
    std::lock_guard lock(resuming_m_);
    // Clears the mark that a resume is under way, so the next forward held for the session can
    // start another one. This happens even if the queue turns out empty.
    resuming_.erase(session_id);
  }
  std::lock_guard lock(held_m_);
  return held_.take(session_id, clock_->mono_ms());
}

// Sends the held input through the ordinary path, one after another, so its order is kept and
// repeats are found. If the run has gone meanwhile, each item is held again with a new time.
// register_run does not call this itself, so input stays held until this or drop_held is called.
asio::awaitable<void> LocalRuns::replay_held(std::string session_id) {
  for (auto& f : take_held(session_id)) {
    if (auto* m = std::get_if<HeldMessage>(&f)) {
      auto handing = on_message(session_id, std::move(m->message), m->seq);
      co_await std::move(handing);
    } else {
      auto handing = on_approval(session_id, std::get<AnswerApprovalArgs>(std::move(f)));
      co_await std::move(handing);
    }
  }
}

// ---- forwarded messages and approvals ----

bool LocalRuns::reserve(std::mutex& m, std::set<std::string>& set, const std::string& id) {
  std::lock_guard lock(m);
  // The test and the mark are one step under the lock, so of several callers with the same id just
  // one gets true.
  return set.insert(id).second;
}

void LocalRuns::unreserve(std::mutex& m, std::set<std::string>& set, const std::string& id) {
  std::lock_guard lock(m);
  set.erase(id);
}

harness::BeforeHandOver LocalRuns::hand_over_record(const std::string& session_id, const std::string& id,
                                                    std::optional<json::Value> echo, bool refuse_unstored,
                                                    std::shared_ptr<Record> record) {
  // Not a coroutine itself: the task it starts owns copies of all it reads.
  return [store = store_, session_id, id, echo = std::move(echo), refuse_unstored, record] {
    // This inner lambda captures nothing on purpose. Parameters are copied into the coroutine's
    // frame, while captures would live in the lambda object, which is gone after this statement.
    // Its bool tells the harness whether to go on; record carries the reason back to hand_over.
    return [](std::shared_ptr<store::SharedStore> store, std::string session_id, std::string id,
              std::optional<json::Value> echo, bool refuse_unstored, std::shared_ptr<Record> record) -> asio::awaitable<bool> {
      // One read and write under one hold of the store, so two ids reserved at once both stay;
      // the id and the echo it owes in one commit, so that a message counted as handed over
      // always has its echo made.
      auto storing = rt::spawn_blocking([store, session_id, id, echo = std::move(echo)]() -> Record {
        const std::string key = delivered_key(session_id);
        auto guard = store->lock();
        auto read = guard->get<std::vector<std::string>>(key);
        // A list that cannot be read is not taken for an empty one: writing it back would wipe the
        // ids already kept.
        if (!read) return {Reserved::Unstored, read.error().display()};
        std::vector<std::string> ids = read->value_or(std::vector<std::string>{});
        // Found in the store although the set in memory did not have it, as with a copy that comes
        // after a restart.
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {Reserved::Before, {}};
        ids.push_back(id);
        // Drops from the front, so the newest ids stay. An id that has been pushed out is no
        // longer recognised from the store.
        if (ids.size() > kDeliveredKept) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kDeliveredKept));
        store::Batch batch;
        batch.put(key, ids);
        if (echo) batch.put(echo_due_key(session_id, id), *echo);
        if (auto put = guard->apply(batch); !put) return {Reserved::Unstored, put.error().display()};
        return {Reserved::New, {}};
      });
      *record = co_await std::move(storing);
      // A store that cannot keep the id does not stop a forward: losing the user's words is worse
      // than the rare second copy after a restart. The desktop's own message is refused instead.
      if (record->reserved == Reserved::Unstored) {
        logging::warn(kLog, "delivered message id not stored: " + record->unstored);
        if (refuse_unstored) co_return false;
      }
      // The message was handed over earlier, so it is not given to the agent again; hand_over then
      // takes the path for repeats.
      if (record->reserved == Reserved::Before) co_return false;
      rt::crash_point("message.recorded");
      co_return true;
    }(store, session_id, id, echo, refuse_unstored, record);
  };
}

asio::awaitable<void> LocalRuns::push_owed_echoes(std::string session_id, std::shared_ptr<LocalEventUplink> uplink) {
  const std::string prefix = echo_due_key(session_id, "");
  auto reading = rt::spawn_blocking([store = store_, prefix] {
    std::vector<std::pair<std::string, json::Value>> owed;
    auto guard = store->lock();
    auto keys = guard->keys_with_prefix(prefix);
    if (!keys) {
      logging::warn(kLog, "owed echoes not read: " + keys.error().display());
      return owed;
    }
    for (auto& key : *keys) {
      auto echo = guard->get<json::Value>(key);
      // An entry that cannot be read or is no object is passed over and stays in the store.
      if (echo && *echo && (*echo)->is_object()) owed.emplace_back(std::move(key), std::move(**echo));
    }
    return owed;
  });
  auto owed = co_await std::move(reading);
  for (auto& [key, echo] : owed) {
    // The prefix also finds the keys of a session whose id goes on past this one's.
    const json::Value* id = echo.find("clientMsgId");
    // Rebuilds the key from the echo's own id. For session "a" the search also finds
    // "local_echo_due:a:b:7", which belongs to session "a:b"; its id 7 gives "local_echo_due:a:7",
    // so it is left alone.
    if (!id || !id->is_string() || key != echo_due_key(session_id, id->as_string())) continue;
    // An echo this process owes is on its way to the store already.
    {
      std::lock_guard lock(messages_m_);
      if (delivered_messages_.contains(id->as_string())) continue;
    }
    // The key goes along with the push, so the debt is removed by the commit that stores the echo.
    // If the push fails, the key stays for a later run.
    if (auto pushed = uplink->push("message", std::move(echo), {key}); !pushed) {
      logging::warn(kLog, "owed echo not queued: " + pushed.error().message());
    }
  }
}

// Undoes the reservation and the stored record after a failed hand-over, so that another copy can
// be delivered. It takes references, so the caller has to await it while both strings still exist.
asio::awaitable<void> LocalRuns::unreserve_message(const std::string& session_id, const std::string& id) {
  unreserve(messages_m_, delivered_messages_, id);
  auto removing = rt::spawn_blocking([store = store_, session_id, id] {
    const std::string key = delivered_key(session_id);
    auto guard = store->lock();
    auto read = guard->get<std::vector<std::string>>(key);
    if (!read || !*read) return;
    std::vector<std::string> ids = std::move(**read);
    std::erase(ids, id);
    store::Batch batch;
    batch.put(key, ids);
    // The id and its owed echo go in one commit: an echo left behind would later report a message
    // the agent did not get.
    batch.remove(echo_due_key(session_id, id));
    if (auto put = guard->apply(batch); !put) logging::warn(kLog, "delivered message id not removed: " + put.error().display());
  });
  co_await std::move(removing);
}

void LocalRuns::report_failure(const std::string& session_id, std::string what, std::string_view log,
                               const harness::HarnessError& e) {
  std::string text = e.display();
  logging::warn(kLog, std::string(log) + text);
  emit(LocalRunEvent{LocalRunEvent::DeliveryFailed{session_id, std::move(what), text}});
}

asio::awaitable<void> LocalRuns::store_seq(std::string session_id, std::int64_t seq) {
  // A failed write is let pass: a repeat is then not caught by its seq, but its message id still
  // gives it away.
  auto storing = store_->run([&](store::Store& s) { (void)s.put(fwd_key(session_id), seq); });
  co_await std::move(storing);
}

asio::awaitable<void> LocalRuns::on_message(std::string session_id, ClientMessage message,
                                           std::optional<std::int64_t> seq) {
  // The result is dropped because a forward has no caller waiting for an answer; failures go out
  // as events and log lines.
  auto handing = hand_over(std::move(session_id), std::move(message), seq, false);
  (void)co_await std::move(handing);
}

// For input typed on the desktop: it has no seq, and the caller hears whether its record was
// stored.
asio::awaitable<std::expected<void, LocalRunError>> LocalRuns::send(std::string session_id, ClientMessage message) {
  return hand_over(std::move(session_id), std::move(message), std::nullopt, true);
}

asio::awaitable<std::expected<void, LocalRunError>> LocalRuns::hand_over(std::string session_id, ClientMessage message,
                                                                         std::optional<std::int64_t> seq,
                                                                         bool from_desktop) {
  using Out = std::expected<void, LocalRunError>;
  auto uplink = uplink_for(session_id);
  if (!uplink) {
    // Holding counts as success, for the desktop too: the message is delivered when the run is up.
    hold(session_id, HeldMessage{std::move(message), seq});
    co_return Out();
  }
  if (seq) {
    auto reading = store_->run([&](store::Store& s) -> std::int64_t {
      auto read = s.get<std::int64_t>(fwd_key(session_id));
      // With nothing stored, or a store that cannot be read, the last seq counts as 0 and the
      // message id decides.
      return read && *read ? **read : 0;
    });
    const std::int64_t last = co_await std::move(reading);
    // With 7 stored, forwards 5 and 7 are ignored and 8 goes on.
    if (*seq <= last) {
      logging::debug(kLog, "duplicate message forward ignored", {{"seq", static_cast<long long>(*seq)}});
      co_return Out();
    }
  }
  // The agent routes by the message's own session: a message naming another one would reach
  // that session's agent while its echo and seq are recorded here.
  if (message.session_id != session_id) {
    logging::warn(kLog, "message names another session: not delivered");
    emit(LocalRunEvent{LocalRunEvent::DeliveryFailed{session_id, "message", "session_mismatch"}});
    co_return Out();
  }
  if (from_desktop) {
    if (auto taking = store_taking(); !taking) co_return Out(std::unexpected(std::move(taking.error())));
  }
  // Reserved before the hand-over, so that overlapping copies reach the agent once; recorded in
  // the store by the harness once the agent is up, just before it writes the message.
  if (reserve(messages_m_, delivered_messages_, message.client_msg_id)) {
    // Built now because the message is moved into the harness below.
    json::Object echo{{"role", "user"}, {"clientMsgId", message.client_msg_id}};
    if (message.text) echo.push_back("text", *message.text);
    if (!message.attachments.empty()) {
      json::Array list;
      for (const auto& a : message.attachments) list.push_back(a.serialize());
      echo.push_back("attachments", std::move(list));
    }
    std::string id = message.client_msg_id;
    auto record = std::make_shared<Record>();
    auto delivering =
        harness_->deliver_message(std::move(message), hand_over_record(session_id, id, json::Value(echo), from_desktop, record));
    auto delivered = co_await std::move(delivering);
    if (!delivered) {
      // The caller gets no error for this: the failure reaches the desktop as an event, and the id
      // is free for another try.
      auto unreserving = unreserve_message(session_id, id);
      co_await std::move(unreserving);
      report_failure(session_id, "message", "deliver_message failed: ", delivered.error());
      co_return Out();
    }
    // The hand-over was refused because its record could not be written. Only the mark in memory
    // is left to undo, and the desktop gets the store's own error.
    if (record->reserved == Reserved::Unstored && from_desktop) {
      unreserve(messages_m_, delivered_messages_, id);
      co_return Out(std::unexpected(LocalRunError::local_store(record->unstored)));
    }
    if (record->reserved != Reserved::Before) {
      // The seq moves on only after the hand-over. Stored earlier, it would make a message lost in
      // between look like a repeat when it is forwarded again.
      if (seq) {
        auto storing = store_seq(session_id, *seq);
        co_await std::move(storing);
      }
      rt::crash_point("message.handed");
      // The echo the hand-over's record owes goes with the commit that stores it; a run of the
      // session started after a kill makes one still owed.
      auto recording = record_event(uplink, "message", json::Value(std::move(echo)), {echo_due_key(session_id, id)},
                                    from_desktop, "echo");
      Out out = co_await std::move(recording);
      rt::crash_point("message.echoed");
      if (notify_) notify_(NotificationKind::RemoteInput, session_id);
      co_return out;
    }
  }
  // Handed over before, here or before a restart.
  if (seq) {
    // A repeat moves the seq on as well, so a further copy is stopped by the check at the top
    // without asking the harness.
    auto storing = store_seq(session_id, *seq);
    co_await std::move(storing);
  }
  logging::debug(kLog, "message already delivered locally: forward ignored");
  if (from_desktop) {
    // The first copy may still be on its way to the disk, so a repeat from the desktop is not
    // confirmed before that is settled.
    auto storing = earlier_stored(uplink);
    co_return co_await std::move(storing);
  }
  co_return Out();
}

asio::awaitable<void> LocalRuns::on_approval(std::string session_id, AnswerApprovalArgs args) {
  auto resolving = resolve(std::move(session_id), std::move(args), false);
  (void)co_await std::move(resolving);
}

asio::awaitable<std::expected<void, LocalRunError>> LocalRuns::answer_approval(std::string session_id,
                                                                               AnswerApprovalArgs args) {
  return resolve(std::move(session_id), std::move(args), true);
}

asio::awaitable<std::expected<void, LocalRunError>> LocalRuns::resolve(std::string session_id, AnswerApprovalArgs args,
                                                                       bool from_desktop) {
  using Out = std::expected<void, LocalRunError>;
  auto uplink = uplink_for(session_id);
  if (!uplink) {
    // An approval is held like a message but without a seq, since it is told from a repeat by its
    // approval id.
    hold(session_id, std::move(args));
    co_return Out();
  }
  if (from_desktop) {
    if (auto taking = store_taking(); !taking) co_return Out(std::unexpected(std::move(taking.error())));
  }
  // These ids are kept in memory alone, so after a restart an answer that comes again goes to the
  // harness once more.
  if (!reserve(approvals_m_, resolved_approvals_, args.approval_id)) {
    logging::debug(kLog, "duplicate approval forward ignored");
    if (from_desktop) {
      auto storing = earlier_stored(uplink);
      co_return co_await std::move(storing);
    }
    co_return Out();
  }
  // Built, like the id below it, before args is moved into the harness.
  json::Object resolved{{"status", "approval_resolved"}, {"approval_id", args.approval_id}, {"decision", args.decision}};
  std::string id = args.approval_id;
  auto resolving = harness_->resolve_approval(std::move(args));
  auto done = co_await std::move(resolving);
  if (!done) {
    // The approval is still open, so its id is given free and a new answer can be tried.
    unreserve(approvals_m_, resolved_approvals_, id);
    report_failure(session_id, "approval", "resolve_approval failed: ", done.error());
    co_return Out();
  }
  auto recording = record_event(uplink, "status", json::Value(std::move(resolved)), {}, from_desktop, "approval_resolved");
  Out out = co_await std::move(recording);
  if (notify_) notify_(NotificationKind::Approval, session_id);
  co_return out;
}

std::expected<void, LocalRunError> LocalRuns::store_taking() const {
  // The desktop still has the user's input and can give it again: a store known to take no
  // writes refuses it before the agent has it, so nothing unrecorded is acknowledged.
  if (auto taking = writer_->taking(); !taking) return std::unexpected(LocalRunError::local_store(taking.error().display()));
  return {};
}

asio::awaitable<std::expected<void, LocalRunError>> LocalRuns::record_event(std::shared_ptr<LocalEventUplink> uplink,
                                                                            std::string type, json::Value payload,
                                                                            std::vector<std::string> settles,
                                                                            bool from_desktop, std::string what) {
  using Out = std::expected<void, LocalRunError>;
  // A forward is only put in the queue, and a failure is logged; the desktop's own input waits up
  // to kRecordStored for the disk and learns of a store that fails.
  if (!from_desktop) {
    if (auto pushed = uplink->push(std::move(type), std::move(payload), std::move(settles)); !pushed) {
      logging::warn(kLog, what + " not queued: " + pushed.error().message());
    }
    co_return Out();
  }
  auto pushing = uplink->push_stored(std::move(type), std::move(payload), kRecordStored, std::move(settles));
  auto pushed = co_await std::move(pushing);
  if (pushed) co_return Out();
  logging::warn(kLog, what + " not stored: " + pushed.error().message());
  // A reclaimed run keeps nothing more whatever the disk does: the agent has the input all the same.
  if (pushed.error().kind != PushError::Kind::Store) co_return Out();
  co_return Out(std::unexpected(LocalRunError::local_store(pushed.error().text)));
}

asio::awaitable<std::expected<void, LocalRunError>> LocalRuns::earlier_stored(std::shared_ptr<LocalEventUplink> uplink) {
  using Out = std::expected<void, LocalRunError>;
  auto storing = uplink->stored(kRecordStored);
  // The time running out need not mean that the store fails: if the writer reports no failure, the
  // answer is "not stored in time".
  if (co_await std::move(storing)) co_return Out();
  auto failing = writer_->failing();
  co_return Out(std::unexpected(LocalRunError::local_store(failing ? failing->display() : "not stored in time")));
}

// ---- held forwards ----

void LocalRuns::hold(const std::string& session_id, Forward forward) {
  bool dropped;
  {
    std::lock_guard lock(held_m_);
    // Stamped with the monotonic clock that take_held reads later, so a change of the wall clock
    // does not alter the age.
    dropped = held_.push(session_id, std::move(forward), clock_->mono_ms());
  }
  if (dropped) logging::warn(kLog, "held forwards over limit: oldest dropped");
  logging::info(kLog, "forward for a session without a local run here: held until the run is up");
  // During a handoff the forward just stays held: no resume is started and no failure is reported.
  if (auto s = sync_events(); s && s->handoff_in_progress(session_id)) return;
  std::optional<std::string> active;
  {
    std::lock_guard lock(active_m_);
    if (active_) active = active_->session_id;
  }
  if (active) {
    // One run is active at a time, so none is resumed for this session and the desktop is told;
    // the forward stays held. If the active run is this very session's, it came up after the
    // caller looked, and nothing more is done here.
    if (*active != session_id) {
      emit(LocalRunEvent{LocalRunEvent::DeliveryFailed{session_id, "message", "another_local_run"}});
    }
    return;
  }
  ResumeHook hook;
  {
    std::lock_guard lock(hook_m_);
    // Copied out, so the hook runs without hook_m_ held.
    hook = resume_hook_;
  }
  if (!hook) return;
  {
    std::lock_guard lock(resuming_m_);
    // Lets one resume run for each session, however many forwards come meanwhile. take_held clears
    // the mark, so a resume has to end in replay_held or drop_held, or later forwards will not
    // start another.
    if (!resuming_.insert(session_id).second) return;
  }
  logging::info(kLog, "resuming local run for held forwards");
  rt::spawn(hook(session_id));
}

void LocalRuns::drop_held(const std::string& session_id) {
  // Forwards past their age are gone too but are not in this count, since take leaves them out.
  std::size_t n = take_held(session_id).size();
  if (n > 0) logging::warn(kLog, "held forwards dropped: local run not resumed", {{"n", static_cast<long long>(n)}});
}

void LocalRuns::set_resume_hook(ResumeHook hook) {
  std::lock_guard lock(hook_m_);
  // The first hook stays; later ones are ignored.
  if (!resume_hook_) resume_hook_ = std::move(hook);
}

}  // namespace local_runs
