// M3: desktop confirmations, the bridge-event reporter and the per-sign-in installation.

#include "m3/m3.h"

#include <array>

#include "rt/runtime.h"
#include "rt/select.h"
#include "zorvick/client.h"

namespace m3 {

namespace asio = boost::asio;

// Ties the confirmations and the two reporters to one sign-in at a time. The first of install,
// run_reporter and install_exec_records to run makes the SignIn, and the others share it until
// sign_out detaches it. Resolvers push events into its queue, which bridge_reporter empties in
// batches through the poster. The confirmations and the item list belong to M3 itself and stay
// across a sign-out, the list emptied.
M3::M3(rt::Sender<json::Value> out, M3Options options)
    : out_(std::move(out)), options_(std::move(options)), confirms_(std::make_shared<Confirms>(options_.clock)) {}

// Shared ownership from the start, which weak_from_this needs; plain new because std::make_shared
// cannot reach the private constructor.
std::shared_ptr<M3> M3::create(rt::Sender<json::Value> out, M3Options options) {
  return std::shared_ptr<M3>(new M3(std::move(out), std::move(options)));
}

void SharedItems::set(McpItems items) {
  std::lock_guard lock(m_);
  items_ = std::move(items);
}

McpItems SharedItems::get() const {
  std::lock_guard lock(m_);
  return items_;
}

void M3::set_items(McpItems items) { items_->set(std::move(items)); }

McpItems M3::items() const { return items_->get(); }

local_exec::DesktopConfirm M3::desktop_confirm(const std::string& session_id, const std::string& home) {
  // The route holds its own copies of the registry pointer and the sender, so it still works if M3
  // is destroyed while a question waits.
  return [confirms = confirms_, out = out_, session_id, home,
          timeout = options_.confirm_timeout](const local_exec::ConfirmAsk& ask) {
    return confirms->ask(out, session_id, ask, home, timeout);
  };
}

std::shared_ptr<M3::SignIn> M3::current_or_new() {
  std::lock_guard lock(m_);
  if (!signin_) signin_ = std::make_shared<SignIn>();
  return signin_;
}

void M3::install(local_exec::M3Target& target, const std::string& machine_id, const std::string& home) {
  auto signin = current_or_new();
  local_exec::M3Hook hook;
  hook.machine_id = machine_id;
  if (options_.make_resolver) {
    // Every session's resolver reads the same items and reports into this sign-in's queue.
    hook.new_resolver = [maker = options_.make_resolver, items = items_, events = signin->events] {
      return maker(items, events);
    };
  }
  // Weak, so that a hook kept by the target does not keep M3 alive. Once M3 is gone the route
  // comes back as an empty function.
  std::weak_ptr<M3> weak = weak_from_this();
  hook.desktop_confirm = [weak, home](const std::string& session_id) -> local_exec::DesktopConfirm {
    auto self = weak.lock();
    if (!self) return {};
    return self->desktop_confirm(session_id, home);
  };
  target.set_m3(std::move(hook));
  target.start_discovery();
}

void M3::run_reporter(EventPoster poster) {
  // The task owns the SignIn but only watches M3, so it ends by the sign-out's cancel or, after
  // its next sleep, because M3 is gone.
  rt::spawn(bridge_reporter(weak_from_this(), current_or_new(), std::move(poster), options_.clock,
                            options_.report_period));
}

void M3::install_exec_records(local_exec::M3Target& target, local_exec::RecordPoster poster,
                              local_exec::TextMasker mask, local_exec::Summarizer summarize) {
  auto signin = current_or_new();
  auto records = local_exec::ExecRecords::create(options_.clock, std::move(mask), std::move(summarize));
  {
    // exec_records() reads this field under the same mutex.
    std::lock_guard lock(m_);
    signin->records = records;
  }
  target.set_exec_records(records);
  rt::spawn(local_exec::ExecRecords::run(options_.report_period, records, std::move(poster), signin->cancel,
                                         options_.rand01));
}

void M3::sign_out(local_exec::M3Target* target) {
  if (target) {
    target->set_m3(std::nullopt);
    target->set_exec_records(nullptr);
  }
  set_items(McpItems{});
  std::shared_ptr<SignIn> ended;
  {
    std::lock_guard lock(m_);
    // Moving the pointer out leaves signin_ null, so the next install gets a new SignIn with a
    // fresh token and queue. The rest of the teardown works on the detached one, outside the lock.
    ended = std::move(signin_);
  }
  if (!ended) return;
  // Cancelled before the clearing, so that a post cut short by it ends the reporter without its
  // batch going back into the queue.
  ended->cancel.cancel();
  ended->events->clear();
  if (ended->records) ended->records->clear();
}

std::shared_ptr<EventQueue> M3::events() const {
  std::lock_guard lock(m_);
  return signin_ ? signin_->events : nullptr;
}

std::shared_ptr<local_exec::ExecRecords> M3::exec_records() const {
  std::lock_guard lock(m_);
  return signin_ ? signin_->records : nullptr;
}

asio::awaitable<void> M3::bridge_reporter(std::weak_ptr<M3> weak, std::shared_ptr<SignIn> signin, EventPoster poster,
                                          std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds period) {
  static constexpr std::array<std::chrono::seconds, 5> kRetry{std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(5), std::chrono::seconds(10),
                                                              std::chrono::seconds(30)};
  std::uint32_t fails = 0;
  std::chrono::milliseconds delay = period;
  for (;;) {
    auto slept = rt::sleep_or_cancel(signin->cancel, *clock, delay);
    if (co_await std::move(slept) == rt::SleepOutcome::Cancelled) co_return;
    if (weak.expired()) co_return;
    for (;;) {
      // Each wake-up posts until the queue is empty: 250 waiting events go out as 100, 100 and 50
      // without a sleep between them.
      std::vector<McpBridgeEvent> batch = signin->events->take_batch();
      if (batch.empty()) {
        // Only an emptied queue resets the count. A batch that succeeds before another fails in
        // the same round does not shorten the next wait.
        fails = 0;
        break;
      }
      auto race = rt::until_cancelled(signin->cancel, poster(bridge::report_body(batch)));
      auto posted = co_await std::move(race);
      // Two layers: no outer value means the sign-in was cancelled during the post, an inner false
      // means the server did not take the batch.
      if (!posted) co_return;
      if (!*posted) {
        signin->events->requeue(std::move(batch));
        // Stops at the maximum, since wrapping to 0 would read as no failure.
        if (fails < UINT32_MAX) ++fails;
        break;
      }
    }
    // After 1, 2, 3 and 4 failures the wait is 1, 2, 5 and 10 s, from the fifth on 30 s. The test
    // for 0 comes first because fails - 1 is unsigned and would wrap.
    delay = fails == 0 ? period : std::chrono::milliseconds(kRetry[std::min<std::uint32_t>(fails - 1, 4)]);
  }
}

namespace {

asio::awaitable<std::optional<std::string>> post_records(std::shared_ptr<zorvick::Zorvick> client, json::Value body) {
  auto call = client->request(zorvick::Method::Post, "/machine/v1/exec-records", std::move(body));
  auto answer = co_await std::move(call);
  // No value means the records were taken; a string is the failure's text.
  if (answer) co_return std::nullopt;
  co_return answer.error().message();
}

asio::awaitable<bool> post_events(std::shared_ptr<zorvick::Zorvick> client, json::Value body) {
  auto call = client->request(zorvick::Method::Post, "/machine/v1/mcp-bridge-events", std::move(body));
  auto answer = co_await std::move(call);
  co_return answer.has_value();
}

}  // namespace

// The resolver's callbacks hold the item list and the queue, not M3. Items are read afresh on each
// call, while the queue is fixed: a resolver that outlives its sign-in pushes into the old queue,
// which its cancelled reporter no longer empties.
ResolverMaker server_resolvers() {
  return [](std::shared_ptr<SharedItems> items, std::shared_ptr<EventQueue> events) {
    auto resolver = std::make_shared<zv_helper::bridge::ServerResolver>(
        [items] { return items->get(); }, [events](local_exec::McpBridgeEvent e) { events->push(std::move(e)); });
    local_exec::ResolverPair pair;
    pair.resolver = resolver;
    pair.set_policy = [resolver](const local_exec::ExecPolicy& p) { resolver->set_policy(p); };
    return pair;
  };
}

// The callables only start a coroutine that owns its arguments, so nothing it uses lives in
// the callable itself.
local_exec::RecordPoster exec_record_sender(std::shared_ptr<zorvick::Zorvick> client) {
  return [client](json::Value body) { return post_records(client, std::move(body)); };
}

EventPoster bridge_event_sender(std::shared_ptr<zorvick::Zorvick> client) {
  return [client](json::Value body) { return post_events(client, std::move(body)); };
}

}  // namespace m3
