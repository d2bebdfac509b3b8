// The run event uplink: durable numbering, ordered batches, back-off, failure reports, reclaim.

#include "local_runs/uplink.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <deque>
#include <utility>

#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "rt/backoff.h"
#include "rt/crash_point.h"
#include "rt/once_cell.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "store/outbox_writer.h"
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
constexpr std::chrono::milliseconds kStoredWait = 5s;
// Events that trickle in go up together: after a post, the next one waits this long for more
// to come, unless a full batch is waiting by then.
constexpr std::chrono::milliseconds kGather = 50ms;
// A server that asks for a longer pause than this is waited for this long, so that a wrong
// header cannot park a run's events for hours.
constexpr std::chrono::milliseconds kMaxRetryAfter = 5min;
}  // namespace

LocalEventUplink::LocalEventUplink(std::shared_ptr<zorvick::Zorvick> server, std::shared_ptr<store::SharedStore> store,
                                   std::shared_ptr<store::OutboxWriter> writer, std::string session_id, LocalRun run,
                                   rt::Sender<LocalRunEvent> events, std::shared_ptr<rt::Clock> clock)
    : session_id_(std::move(session_id)),
      run_id_(std::move(run.run_id)),
      server_(std::move(server)),
      store_(std::move(store)),
      writer_(std::move(writer)),
      events_(std::move(events)),
      control_epoch_(run.control_epoch),
      clock_(std::move(clock)),
      rand01_(random_id::rand01) {}

void LocalEventUplink::set_reclaim_hook(ReclaimHook hook) {
  std::lock_guard lock(hook_m_);
  hook_ = std::move(hook);
}

TaskHandle LocalEventUplink::spawn() {
  return TaskHandle::spawn(shared_from_this(), [this](rt::CancelToken token) { return run(std::move(token)); });
}

std::expected<void, PushError> LocalEventUplink::push(std::string type, json::Value payload,
                                                     std::vector<std::string> settles) {
  return queue(std::move(type), std::move(payload), std::move(settles), nullptr);
}

std::expected<void, PushError> LocalEventUplink::queue(std::string type, json::Value payload,
                                                       std::vector<std::string> settles, std::shared_ptr<Answer> answer) {
  if (reclaimed_.load()) return std::unexpected(PushError{});
  store::OutboxPush event{session_id_, run_id_, last_seq(),
                          store::OutboxEvent{std::move(type), std::move(payload), timefmt::rfc3339_millis(clock_->now_ms())},
                          std::move(settles)};
  // The writer numbers the events of a run in the order they were queued, each one above the
  // run's stored rows: the floor only keeps numbers from going back below what this object saw.
  auto queued = writer_->push(std::move(event), [self = shared_from_this(), answer = std::move(answer)](
                                                    const store::Result<store::PushOutcome>& r) {
    self->settle(r);
    if (answer) answer->set(r);
  });
  if (!queued) return std::unexpected(PushError{PushError::Kind::Store, queued.error().display()});
  queued_.fetch_add(1);
  return {};
}

asio::awaitable<std::expected<void, PushError>> LocalEventUplink::push_stored(std::string type, json::Value payload,
                                                                               std::chrono::milliseconds limit,
                                                                               std::vector<std::string> settles) {
  using namespace asio::experimental::awaitable_operators;
  using Out = std::expected<void, PushError>;
  auto answer = std::make_shared<Answer>();
  if (auto queued = queue(std::move(type), std::move(payload), std::move(settles), answer); !queued) {
    co_return Out(std::unexpected(queued.error()));
  }
  // A failed commit answers nothing (its events wait for the next try), so the writer's own
  // state tells of it: any commit that ends with the writer failing, this event's or one ahead.
  auto waiting = rt::with_timeout(limit, [](std::shared_ptr<Answer> answer,
                                            std::shared_ptr<store::OutboxWriter> writer) -> asio::awaitable<void> {
    for (;;) {
      const std::uint64_t seen = writer->commits();
      if (answer->get() || writer->failing()) co_return;
      auto next = answer->wait() || writer->committed(seen);
      (void)co_await std::move(next);
    }
  }(answer, writer_));
  (void)co_await std::move(waiting);
  if (const auto* r = answer->get()) {
    if (!*r) co_return Out(std::unexpected(PushError{PushError::Kind::Store, r->error().display()}));
    if ((*r)->refused) co_return Out(std::unexpected(PushError{}));
    co_return Out();
  }
  auto failing = writer_->failing();
  co_return Out(std::unexpected(PushError{PushError::Kind::Store, failing ? failing->display() : "not stored in time"}));
}

void LocalEventUplink::settle(const store::Result<store::PushOutcome>& outcome) {
  if (!outcome) {
    logging::warn(kLog, "event not stored: local store: " + outcome.error().display());
  } else if (outcome->refused) {
    reclaimed_.store(true);
  } else {
    std::lock_guard lock(seq_m_);
    last_seq_ = std::max(last_seq_, outcome->local_seq);
  }
  // A refusal wakes the task too: its next flush finds the run reclaimed and ends it.
  wake_.modify([](std::uint64_t& n) { ++n; });
}

asio::awaitable<void> LocalEventUplink::answered(std::uint64_t target) {
  for (;;) {
    auto [answered, version] = wake_.get();
    if (answered >= target) co_return;
    auto changing = wake_.changed(version);
    co_await std::move(changing);
  }
}

asio::awaitable<bool> LocalEventUplink::stored(std::chrono::milliseconds limit) {
  const std::uint64_t target = queued_.load();
  if (wake_.value() >= target) co_return true;
  auto waiting = rt::with_timeout(limit, answered(target));
  co_return co_await std::move(waiting);
}

std::expected<std::vector<UplinkBatch>, FlushOutcome> LocalEventUplink::next_batches(const std::string& run,
                                                                                     std::int64_t after,
                                                                                     std::int64_t batches) {
  using Kind = FlushOutcome::Kind;
  if (reclaimed_.load()) return std::unexpected(FlushOutcome{Kind::Stopped});
  Taken taken;
  {
    std::lock_guard lock(taken_m_);
    if (auto it = taken_.find(run); it != taken_.end()) taken = it->second;
  }
  // The bodies are put together from the stored envelope texts as the statement steps, with no
  // copy of a row of its own. The store wrote them as JSON; those it cannot vouch for (written
  // before this start, or by another program since) are checked once the store's lock is let
  // go, and one that is no longer JSON is left out (and acknowledged with the rest), as the
  // server could take nothing of it.
  // An earlier run's rows go up under its own id, with this run's epoch: the epoch is the
  // session's, and the earlier run held control under the same one or none is held now.
  const std::string head = "{\"run_id\":" + json::to_string(json::Value(run)) +
                           ",\"control_epoch\":" + std::to_string(control_epoch_) + ",\"events\":[";
  struct Span {  // an envelope's place in its body
    std::size_t at, size;
    bool checked;
  };
  std::vector<UplinkBatch> out;
  std::vector<std::vector<Span>> spans;
  std::size_t read = 0;
  bool deleted = false;
  {
    auto guard = store_->lock();
    deleted = taken.undeleted && guard->outbox_ack_range(run, 1, taken.through);
    auto each = guard->outbox_pending_each(run, batches * kBatch, std::max(after, taken.through),
                                           [&](std::int64_t seq, std::string_view envelope, bool checked) {
      if (read++ % kBatch == 0) {
        out.emplace_back();
        spans.emplace_back();
        out.back().seqs.reserve(kBatch);
        spans.back().reserve(kBatch);
        // Rows are much alike in size: the first one sizes the body.
        out.back().body.reserve(head.size() + 2 + (envelope.size() + 1) * kBatch * 5 / 4);
        out.back().body += head;
      } else {
        out.back().body += ',';
      }
      out.back().seqs.push_back(seq);
      spans.back().push_back(Span{out.back().body.size(), envelope.size(), checked});
      out.back().body += envelope;
    });
    if (!each) {
      logging::warn(kLog, "outbox read failed: " + each.error().display());
      return std::unexpected(FlushOutcome{Kind::Retry});
    }
  }
  if (deleted) {
    // Unless an acknowledgement that failed meanwhile left rows above those just deleted.
    std::lock_guard lock(taken_m_);
    Taken& now = taken_[run];
    if (now.through == taken.through) now.undeleted = false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string& body = out[i].body;
    auto sound = [&](const Span& row) {
      return row.checked || json::well_formed(std::string_view(body).substr(row.at, row.size));
    };
    auto bad = std::find_if_not(spans[i].begin(), spans[i].end(), sound);
    if (bad != spans[i].end()) {
      std::string kept = head;
      bool first = true;
      for (auto at = spans[i].begin(); at != spans[i].end(); ++at) {
        // Those before the first bad one are known sound; the rest are checked as they come.
        if (at == bad || (at > bad && !sound(*at))) continue;
        if (!std::exchange(first, false)) kept += ',';
        kept.append(body, at->at, at->size);
      }
      body = std::move(kept);
    }
    body += "]}";
  }
  return out;
}

asio::awaitable<FlushOutcome> LocalEventUplink::post(std::string body, std::size_t count) {
  using Kind = FlushOutcome::Kind;
  auto sending = server_->send_text(zorvick::Method::Post,
                                    "/v1/sessions/" + zorvick::path_segment(session_id_) + "/local-events",
                                    std::move(body), {});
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
      FlushOutcome stopped{Kind::Stopped};
      stopped.stale_epoch = e.current_control_epoch();
      co_return stopped;
    }
    if (answer->status >= 500 || answer->status == 429) {
      FlushOutcome retry{Kind::Retry};
      retry.retry_after = answer->retry_after;
      co_return retry;
    }
    std::string code = e.code();
    report(code, LocalRunEvent{LocalRunEvent::UplinkError{session_id_, code}});
    co_return FlushOutcome{Kind::Failed, 0, code};
  }
  rt::crash_point("uplink.posted");
  {
    std::lock_guard lock(code_m_);
    last_code_.reset();
  }
  co_return FlushOutcome{Kind::Sent, count};
}

void LocalEventUplink::stale(std::optional<std::int64_t> current) {
  reclaim(current);
  ReclaimHook hook;
  {
    std::lock_guard lock(hook_m_);
    hook = hook_;
  }
  if (hook) hook(session_id_, current);
}

void LocalEventUplink::ack(const std::string& run, SeqRange seqs, store::Commit commit) {
  store::Result<void> acked;
  {
    auto guard = store_->lock();
    acked = guard->outbox_ack_range(run, seqs.first, seqs.second, commit);
  }
  if (!acked) {
    logging::warn(kLog, "outbox ack failed: " + acked.error().display());
    took(run, seqs.second, true);
    return;
  }
  rt::crash_point("uplink.acked");
}

void LocalEventUplink::took(const std::string& run, std::int64_t through, bool undeleted) {
  std::lock_guard lock(taken_m_);
  Taken& taken = taken_[run];
  taken.through = std::max(taken.through, through);
  if (undeleted) taken.undeleted = true;
}

void LocalEventUplink::sync_acks() {
  auto guard = store_->lock();
  if (auto synced = guard->sync(); !synced) {
    logging::warn(kLog, "outbox ack sync failed: " + synced.error().display());
  }
}

asio::awaitable<FlushOutcome> LocalEventUplink::flush() {
  // What was pushed before is posted with this flush when its commit comes in time; after that
  // the flush goes on with what is stored (a store that takes nothing waits for a later one).
  auto storing = stored(kStoredWait);
  (void)co_await std::move(storing);
  // The read and the synced acknowledgement run on the pool, as the drain's do.
  auto reading = rt::spawn_blocking([&] { return next_batches(run_id_, 0, 1); });
  auto next = co_await std::move(reading);
  if (!next) co_return next.error();
  if (next->empty()) co_return FlushOutcome{FlushOutcome::Kind::Idle};
  UplinkBatch batch = std::move(next->front());
  const std::size_t count = batch.seqs.size();
  auto posting = post(std::move(batch.body), count);
  FlushOutcome outcome = co_await std::move(posting);
  if (outcome.kind == FlushOutcome::Kind::Sent) {
    took(run_id_, batch.seqs.back());
    auto acking = rt::spawn_blocking([&] { ack(run_id_, {batch.seqs.front(), batch.seqs.back()}, store::Commit::Synced); });
    co_await std::move(acking);
  }
  if (outcome.stale_epoch) {
    auto storing = stored(kStoredWait);
    (void)co_await std::move(storing);
    auto reclaiming = rt::spawn_blocking([&] { stale(*outcome.stale_epoch); });
    co_await std::move(reclaiming);
  }
  co_return outcome;
}

asio::awaitable<FlushOutcome> LocalEventUplink::drain() { return drain_run(run_id_); }

asio::awaitable<FlushOutcome> LocalEventUplink::drain_run(std::string run) {
  using Kind = FlushOutcome::Kind;
  using Read = std::expected<std::vector<UplinkBatch>, FlushOutcome>;
  // Rows are read and parsed several batches at a time on the blocking pool, ahead of need, so
  // neither the reading nor its wait for an acknowledgement holding the store stands between
  // two posts. What the server took is deleted on the blocking pool too, one write at a time
  // while the next batches post: what it took while a write was under way goes into the next
  // write, and no more than kUndeleted batches wait so, which bounds what a kill leaves to be
  // sent again (the server keys events by run and number, and drops them). A deletion costs
  // about what a post does, so a single batch of slack would make every post wait for the
  // write before it whenever one ran a little long. The first read
  // takes one batch, so that the first post waits for no more than it needs, and each next one
  // twice as many, up to the most, so that each read is done before the posts of the last end.
  // A read that finds fewer rows than it asked for is the last: what is pushed after it wakes
  // the uplink task for another drain, so no read that finds nothing waits behind the writes.
  // The writes do not wait for the disk, though each sets off on its way there; one sync at the
  // end brings them all to it (a drain cut short by the runtime's end leaves that to the store's
  // closing).
  constexpr std::int64_t kReadAhead = 16;
  constexpr std::size_t kRefillBelow = 16;
  constexpr std::int64_t kUndeleted = 8;
  auto self = shared_from_this();
  std::deque<UplinkBatch> ready;
  std::shared_ptr<rt::OnceCell<Read>> reading;
  std::optional<SeqRange> taken;                // taken by the server, not yet being written
  std::shared_ptr<rt::OnceCell<bool>> writing;  // the write under way
  std::int64_t writing_rows = 0;                // rows the write under way deletes
  std::int64_t after = 0;                       // the highest number posted or read ahead
  std::int64_t batches = 1;                     // batches the next read takes
  std::int64_t asked = 0;                       // rows the read under way asked for
  bool last_read = false;                       // a read found fewer rows than it asked for
  bool unsynced = false;                        // a write was made and not synced yet

  auto start_read = [&] {
    if (reading || last_read) return;
    const std::int64_t n = std::exchange(batches, std::min(batches * 2, kReadAhead));
    asked = n * kBatch;
    reading = rt::start_blocking([self, run, after, n] { return self->next_batches(run, after, n); });
  };
  // Queues what the finished read found.
  auto take_read = [&](std::vector<UplinkBatch> got) {
    std::int64_t rows = 0;
    for (auto& b : got) {
      rows += static_cast<std::int64_t>(b.seqs.size());
      ready.push_back(std::move(b));
    }
    if (!ready.empty()) after = ready.back().seqs.back();
    last_read = rows < asked;
  };
  auto start_write = [&] {
    if (!taken || (writing && !writing->get())) return;
    unsynced = true;
    writing_rows = taken->second - taken->first + 1;
    writing = rt::start_blocking([self, run, seqs = *std::exchange(taken, std::nullopt)] {
      self->ack(run, seqs, store::Commit::Deferred);
      return true;
    });
  };
  auto settle = [&]() -> asio::awaitable<void> {
    if (reading) {
      auto waiting = reading->wait();
      co_await std::move(waiting);
      reading.reset();
    }
    while (writing) {
      auto waiting = writing->wait();
      co_await std::move(waiting);
      writing.reset();
      start_write();
    }
    if (unsynced) {
      auto syncing = rt::start_blocking([self] {
        self->sync_acks();
        return true;
      });
      auto waiting = syncing->wait();
      co_await std::move(waiting);
      unsynced = false;
    }
  };

  std::size_t sent = 0;
  FlushOutcome outcome{Kind::Idle};
  for (;;) {
    if (ready.empty()) {
      if (last_read) break;
      start_read();
      auto waiting = reading->wait();
      const Read* read = co_await std::move(waiting);
      Read got = std::move(*const_cast<Read*>(read));
      reading.reset();
      if (!got) {
        outcome = got.error();
        break;
      }
      take_read(std::move(*got));
      if (ready.empty()) break;
    } else if (reading && reading->get()) {
      // A read ahead that failed is left for the next one to try again.
      Read got = std::move(*const_cast<Read*>(reading->get()));
      reading.reset();
      if (got) take_read(std::move(*got));
    }
    if (ready.size() < kRefillBelow) start_read();

    // While a batch posts, at most kUndeleted before it may still wait for their deletion:
    // writes slower than posts hold up the posts, rather than letting what a kill would leave
    // to be sent again grow with the drain.
    const std::int64_t in_write = writing && !writing->get() ? writing_rows : 0;
    if (taken && taken->second - taken->first + 1 + in_write >= kUndeleted * kBatch) {
      auto waiting = writing->wait();
      co_await std::move(waiting);
      start_write();
    }
    UplinkBatch batch = std::move(ready.front());
    ready.pop_front();
    const std::size_t count = batch.seqs.size();
    auto posting = post(std::move(batch.body), count);
    FlushOutcome posted = co_await std::move(posting);
    if (posted.kind != Kind::Sent) {
      // Every acknowledgement is written before a reclaim marks what is still pending.
      auto settling = settle();
      co_await std::move(settling);
      if (posted.stale_epoch) {
        auto storing = stored(kStoredWait);
        (void)co_await std::move(storing);
        // The reclaim marks are synced store writes: on the pool.
        auto reclaiming = rt::spawn_blocking([&] {
          if (run != run_id_) {
            auto guard = store_->lock();
            (void)guard->outbox_reclaim(run);
          }
          stale(*posted.stale_epoch);
        });
        co_await std::move(reclaiming);
      }
      outcome = std::move(posted);
      break;
    }
    sent += count;
    took(run, batch.seqs.back());
    // Batches go out back to back in number order, so what the server took is one stretch.
    taken = SeqRange{taken ? taken->first : batch.seqs.front(), batch.seqs.back()};
    start_write();
  }
  auto settling = settle();
  co_await std::move(settling);
  outcome.count = sent;
  co_return outcome;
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

std::deque<std::string> LocalEventUplink::earlier_runs() {
  std::vector<std::string> runs;
  {
    auto guard = store_->lock();
    auto listed = guard->outbox_pending_runs(session_id_);
    if (!listed) {
      logging::warn(kLog, "outbox read failed: " + listed.error().display());
      return {};
    }
    runs = std::move(*listed);
  }
  std::deque<std::string> out;
  for (auto& r : runs) {
    if (r != run_id_) out.push_back(std::move(r));
  }
  return out;
}

std::int64_t LocalEventUplink::last_seq() {
  std::lock_guard lock(seq_m_);
  return last_seq_;
}

asio::awaitable<void> LocalEventUplink::run(rt::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = FlushOutcome::Kind;
  std::chrono::milliseconds backoff = 1s;
  std::optional<std::int64_t> posted_at;  // when the last drain that posted began (monotonic)
  // Rows an earlier run of the session left behind (the helper ended before they went up, or
  // a new registration replaced it) go up first, under their own run, so that none is stranded.
  auto listing = rt::spawn_blocking([self = shared_from_this()] { return self->earlier_runs(); });
  std::deque<std::string> earlier = co_await std::move(listing);
  while (!token.is_cancelled()) {
    std::uint64_t seen = wake_.get().second;
    const std::int64_t began = clock_->mono_ms();
    const bool own = earlier.empty();
    auto draining = drain_run(own ? run_id_ : earlier.front());
    FlushOutcome outcome = co_await std::move(draining);
    if (outcome.count > 0) {
      backoff = 1s;
      posted_at = began;
    }
    if (!own && (outcome.kind == Kind::Idle || outcome.kind == Kind::Failed)) {
      // A refused earlier run keeps its rows in the store, but holds up this run no longer.
      if (outcome.kind == Kind::Failed) {
        logging::warn(kLog, "earlier run's events refused: left stored", {{"run_id", earlier.front()}});
      }
      earlier.pop_front();
      continue;
    }
    switch (outcome.kind) {
      case Kind::Idle: {
        const std::uint64_t answered_before = wake_.value();
        auto waiting = wake_.changed(seen) || clock_->sleep(30s) || token.cancelled();
        auto woke = co_await std::move(waiting);
        // Posting as each commit lands would send a run's steady output a few events a post;
        // the first event after a quiet spell still goes at once.
        if (woke.index() == 0 && posted_at) {
          auto gathering = gather(token, *posted_at + kGather.count(), answered_before);
          co_await std::move(gathering);
        }
        break;
      }
      case Kind::Sent:
        break;
      case Kind::Retry:
      case Kind::Failed: {
        // Jittered, so that helpers turned away together do not come back together; never
        // sooner than the server asked.
        std::chrono::milliseconds pause = rt::jittered(backoff, rand01_());
        if (outcome.retry_after) pause = std::max(pause, std::min(*outcome.retry_after, kMaxRetryAfter));
        auto sleeping = rt::sleep_or_cancel(token, *clock_, pause);
        (void)co_await std::move(sleeping);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 60s);
        break;
      }
      case Kind::Stopped:
        co_return;
    }
  }
}

asio::awaitable<void> LocalEventUplink::gather(const rt::CancelToken& token, std::int64_t until_ms,
                                               std::uint64_t seen) {
  using namespace asio::experimental::awaitable_operators;
  const std::int64_t left = until_ms - clock_->mono_ms();
  if (left <= 0) co_return;
  auto waiting = answered(seen + static_cast<std::uint64_t>(kBatch)) || clock_->sleep(std::chrono::milliseconds(left)) ||
                 token.cancelled();
  (void)co_await std::move(waiting);
}

std::expected<void, std::string> UplinkHandle::push(std::string kind, json::Value payload) {
  auto pushed = uplink_->push(std::move(kind), std::move(payload));
  if (!pushed) return std::unexpected(pushed.error().message());
  return {};
}

}  // namespace local_runs
