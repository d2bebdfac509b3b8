// The run event uplink: durable numbering, ordered batches, back-off, failure reports, reclaim.

#include "local_runs/uplink.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "json/parse.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "store/store.h"
#include "time/rfc3339.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace local_runs {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLog = "local_run";
constexpr std::int64_t kBatch = 100;
}  // namespace

LocalEventUplink::LocalEventUplink(std::shared_ptr<zorvick::Zorvick> server, std::shared_ptr<store::SharedStore> store,
                                   std::string session_id, LocalRun run, rt::Sender<LocalRunEvent> events,
                                   std::shared_ptr<rt::Clock> clock)
    : session_id_(std::move(session_id)),
      run_id_(std::move(run.run_id)),
      server_(std::move(server)),
      store_(std::move(store)),
      events_(std::move(events)),
      control_epoch_(run.control_epoch),
      clock_(std::move(clock)) {}

void LocalEventUplink::set_reclaim_hook(ReclaimHook hook) {
  std::lock_guard lock(hook_m_);
  hook_ = std::move(hook);
}

TaskHandle LocalEventUplink::spawn() {
  auto self = shared_from_this();
  return TaskHandle::spawn([self](rt::CancelToken token) { return self->run(std::move(token)); });
}

std::expected<std::int64_t, PushError> LocalEventUplink::push(std::string type, json::Value payload) {
  if (reclaimed_.load()) return std::unexpected(PushError{});
  store::OutboxEvent event{std::move(type), std::move(payload), timefmt::rfc3339_millis(clock_->now_ms())};
  std::int64_t seq;
  {
    std::lock_guard seq_lock(seq_m_);
    auto guard = store_->lock();
    auto pushed = guard->outbox_push(session_id_, run_id_, last_seq_, event);
    if (!pushed) return std::unexpected(PushError{PushError::Kind::Store, pushed.error().display()});
    if (pushed->refused) {
      reclaimed_.store(true);
      return std::unexpected(PushError{});
    }
    seq = last_seq_ = pushed->local_seq;
  }
  wake_.modify([](std::uint64_t& n) { ++n; });
  return seq;
}

asio::awaitable<FlushOutcome> LocalEventUplink::flush() {
  using Kind = FlushOutcome::Kind;
  if (reclaimed_.load()) co_return FlushOutcome{Kind::Stopped};
  std::vector<store::PendingEvent> rows;
  {
    auto guard = store_->lock();
    auto read = guard->outbox_pending(run_id_, kBatch);
    if (!read) {
      logging::warn(kLog, "outbox read failed: " + read.error().display());
      co_return FlushOutcome{Kind::Retry};
    }
    rows = std::move(*read);
  }
  if (rows.empty()) co_return FlushOutcome{Kind::Idle};
  json::Array envelopes;
  std::vector<std::int64_t> seqs;
  for (auto& row : rows) {
    seqs.push_back(row.local_seq);
    if (auto v = json::parse(row.envelope)) envelopes.push_back(std::move(*v));
  }
  json::Object body{{"run_id", run_id_},
                    {"control_epoch", json::Value::i64(control_epoch_)},
                    {"events", std::move(envelopes)}};
  auto sending = server_->send(zorvick::Method::Post, "/v1/sessions/" + zorvick::path_segment(session_id_) + "/local-events",
                               json::Value(std::move(body)), {});
  auto answer = co_await std::move(sending);
  if (!answer) {
    if (answer.error().kind() == zorvick::ZvError::Kind::Network) {
      logging::debug(kLog, "uplink network error: " + answer.error().message());
      co_return FlushOutcome{Kind::Retry};
    }
    std::string code = answer.error().code();
    report(code, LocalRunEvent{LocalRunEvent::UplinkError{session_id_, code}});
    co_return FlushOutcome{Kind::Failed, 0, code};
  }
  if (answer->status < 200 || answer->status > 299) {
    LocalRunError e = map_error(answer->status, answer->body);
    if (e.is_stale_epoch()) {
      reclaim(e.current_control_epoch());
      ReclaimHook hook;
      {
        std::lock_guard lock(hook_m_);
        hook = hook_;
      }
      if (hook) hook(session_id_, e.current_control_epoch());
      co_return FlushOutcome{Kind::Stopped};
    }
    if (answer->status >= 500 || answer->status == 429) co_return FlushOutcome{Kind::Retry};
    std::string code = e.code();
    report(code, LocalRunEvent{LocalRunEvent::UplinkError{session_id_, code}});
    co_return FlushOutcome{Kind::Failed, 0, code};
  }
  {
    auto guard = store_->lock();
    if (auto acked = guard->outbox_ack(run_id_, seqs); !acked) {
      logging::warn(kLog, "outbox ack failed: " + acked.error().display());
    }
  }
  {
    std::lock_guard lock(code_m_);
    last_code_.reset();
  }
  co_return FlushOutcome{Kind::Sent, rows.size()};
}

void LocalEventUplink::report(const std::string& code, LocalRunEvent event) {
  {
    std::lock_guard lock(code_m_);
    if (last_code_ == code) return;
    last_code_ = code;
  }
  events_.send(std::move(event));
}

bool LocalEventUplink::reclaim(std::optional<std::int64_t> current) {
  if (reclaimed_.exchange(true)) return false;
  std::int64_t kept = 0;
  {
    auto guard = store_->lock();
    if (auto marked = guard->outbox_reclaim(run_id_)) kept = *marked;
  }
  logging::warn(kLog, "control reclaimed: uplink stopped", {{"kept", static_cast<long long>(kept)}});
  events_.send(LocalRunEvent{LocalRunEvent::Reclaimed{session_id_, run_id_, current}});
  return true;
}

std::int64_t LocalEventUplink::last_seq() {
  std::lock_guard lock(seq_m_);
  return last_seq_;
}

asio::awaitable<void> LocalEventUplink::run(rt::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = FlushOutcome::Kind;
  std::chrono::milliseconds backoff = 1s;
  while (!token.is_cancelled()) {
    std::uint64_t seen = wake_.get().second;
    auto flushing = flush();
    FlushOutcome outcome = co_await std::move(flushing);
    switch (outcome.kind) {
      case Kind::Idle: {
        auto waiting = wake_.changed(seen) || clock_->sleep(30s) || token.cancelled();
        (void)co_await std::move(waiting);
        break;
      }
      case Kind::Sent:
        backoff = 1s;
        break;
      case Kind::Retry:
      case Kind::Failed: {
        auto sleeping = rt::sleep_or_cancel(token, *clock_, backoff);
        (void)co_await std::move(sleeping);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 60s);
        break;
      }
      case Kind::Stopped:
        co_return;
    }
  }
}

std::expected<void, std::string> UplinkHandle::push(std::string kind, json::Value payload) {
  auto pushed = uplink_->push(std::move(kind), std::move(payload));
  if (!pushed) return std::unexpected(pushed.error().message());
  return {};
}

}  // namespace local_runs
