// One local run's event uplink: every event is stored in the outbox with the run's next
// number, and a task uploads the pending rows in order, in batches of at most 100, backing off
// after failures and stopping for good once control of the session moved elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/event_sink.h"
#include "harness/local_run_wire.h"
#include "json/value.h"
#include "local_runs/local_run_error.h"
#include "local_runs/run_events.h"
#include "local_runs/task_handle.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "rt/watch.h"
#include "store/store.h"

namespace store {
class OutboxWriter;
}
namespace zorvick {
class Zorvick;
}

namespace local_runs {

struct PushError {
  enum class Kind { Reclaimed, Store } kind = Kind::Reclaimed;
  std::string text;
  // "run was reclaimed" or "local store: {}".
  std::string message() const { return kind == Kind::Reclaimed ? "run was reclaimed" : "local store: " + text; }
};

struct FlushOutcome {
  enum class Kind { Idle, Sent, Retry, Failed, Stopped } kind = Kind::Idle;
  std::size_t count = 0;  // Sent
  std::string code;       // Failed
  // Stopped because control of the session moved: the server's current epoch, if it said.
  std::optional<std::optional<std::int64_t>> stale_epoch;
  // Retry: how long the server asked us to wait ("Retry-After"), if it did.
  std::optional<std::chrono::milliseconds> retry_after;
};

// One batch of pending rows: their numbers and the body that posts them, as JSON text.
// Never empty.
struct UplinkBatch {
  std::vector<std::int64_t> seqs;
  std::string body;
};

using ReclaimHook = std::function<void(const std::string& session_id, std::optional<std::int64_t> current)>;

class LocalEventUplink : public std::enable_shared_from_this<LocalEventUplink> {
 public:
  // Events are stored through `writer`, the one writer of `store`'s outbox. Always held by a
  // shared pointer: a queued event keeps its uplink until it is stored.
  LocalEventUplink(std::shared_ptr<zorvick::Zorvick> server, std::shared_ptr<store::SharedStore> store,
                   std::shared_ptr<store::OutboxWriter> writer, std::string session_id, LocalRun run,
                   rt::Sender<LocalRunEvent> events, std::shared_ptr<rt::Clock> clock);

  const std::string& session_id() const { return session_id_; }
  const std::string& run_id() const { return run_id_; }
  std::int64_t control_epoch() const { return control_epoch_; }
  bool reclaimed() const { return reclaimed_.load(); }

  void set_reclaim_hook(ReclaimHook hook);
  // The back-off's jitter, a number in [0, 1] per wait; set before `spawn`.
  void set_random(std::function<double()> rand01) { rand01_ = std::move(rand01); }
  TaskHandle spawn();
  // Queues the event for the outbox's writer and returns at once, whatever the disk does; it
  // gets its number, and counts as stored, once its commit is on the disk (`last_seq`, then a
  // wake of the uplink task). Refused when the run is known to be reclaimed or the writer's
  // queue is full. The store's `settles` keys go in the commit that stores the event.
  std::expected<void, PushError> push(std::string type, json::Value payload, std::vector<std::string> settles = {});
  // As `push`, then until the event is on the disk, within `limit`. The store's error when a
  // commit fails or the limit passes first: the event then stays queued, and goes up once the
  // store takes it.
  boost::asio::awaitable<std::expected<void, PushError>> push_stored(std::string type, json::Value payload,
                                                                      std::chrono::milliseconds limit,
                                                                      std::vector<std::string> settles = {});
  // Until every event pushed before the call is stored (or refused), within `limit`; false
  // when the limit passed first.
  boost::asio::awaitable<bool> stored(std::chrono::milliseconds limit);
  // One batch of what was pushed before the call (waiting a while for its commit first): read,
  // posted and, once the server took it, acknowledged in the store.
  boost::asio::awaitable<FlushOutcome> flush();
  // Batch after batch until none is left (a read finds fewer rows than it asked for) or one is
  // not taken; what the server took is deleted on the blocking pool while the next batch is
  // posted (what it took during one write goes into the next, by its range of numbers, and a
  // post waits for a write when another batch waits behind it), and every deletion is on the
  // disk before this returns. The outcome of the last batch, with the number of events sent in
  // all.
  boost::asio::awaitable<FlushOutcome> drain();
  // Sends the event unless the last reported code was the same.
  void report(const std::string& code, LocalRunEvent event);
  // True when this call reclaimed the run.
  bool reclaim(std::optional<std::int64_t> current);
  std::int64_t last_seq();
  // Until the run is reclaimed or the token is cancelled (checked between flushes).
  boost::asio::awaitable<void> run(rt::CancelToken token = {});

 private:
  // Up to `batches` batches of the pending rows numbered above `after` (none: nothing
  // pending), or the outcome that ends the flush.
  std::expected<std::vector<UplinkBatch>, FlushOutcome> next_batches(const std::string& run, std::int64_t after,
                                                                     std::int64_t batches);
  // `drain` of the pending rows of `run`, this uplink's own or an earlier run of its session.
  boost::asio::awaitable<FlushOutcome> drain_run(std::string run);
  // The other runs of the session with pending rows, the oldest first (none when the read
  // fails: they wait for a later start).
  std::deque<std::string> earlier_runs();
  boost::asio::awaitable<FlushOutcome> post(std::string body, std::size_t count);
  // The first and last number of a stretch of rows read as pending one after the other.
  using SeqRange = std::pair<std::int64_t, std::int64_t>;
  void ack(const std::string& run, SeqRange seqs, store::Commit commit);
  // The server took the rows of `run` up to `through`: no read of this process offers them
  // again, whether or not their deletion is done (`undeleted`: it failed, the next read tries).
  void took(const std::string& run, std::int64_t through, bool undeleted = false);
  // Brings deferred acknowledgements to the disk.
  void sync_acks();
  // Until the writer has answered `target` events in all.
  boost::asio::awaitable<void> answered(std::uint64_t target);
  // Until the monotonic time `until_ms`, a full batch answered by the writer beyond `seen`, or
  // the token's cancel, whichever comes first.
  boost::asio::awaitable<void> gather(const rt::CancelToken& token, std::int64_t until_ms, std::uint64_t seen);
  // Control moved elsewhere: the run is reclaimed and the hook told. Callers first give what
  // was pushed its while to be stored, so that the reclaim keeps it as reclaimed rather than the
  // store refusing it after the reclaim.
  void stale(std::optional<std::int64_t> current);
  using Answer = rt::OnceCell<store::Result<store::PushOutcome>>;
  // `push`, telling `answer` too (when set) of the writer's answer.
  std::expected<void, PushError> queue(std::string type, json::Value payload, std::vector<std::string> settles,
                                       std::shared_ptr<Answer> answer);
  // The writer's answer for one pushed event, on the blocking pool.
  void settle(const store::Result<store::PushOutcome>& outcome);

  std::string session_id_;
  std::string run_id_;
  std::shared_ptr<zorvick::Zorvick> server_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<store::OutboxWriter> writer_;
  rt::Sender<LocalRunEvent> events_;
  std::int64_t control_epoch_;
  std::shared_ptr<rt::Clock> clock_;
  std::function<double()> rand01_;
  std::mutex seq_m_;
  std::int64_t last_seq_ = 0;  // the highest number stored
  std::atomic<std::uint64_t> queued_{0};  // events handed to the writer
  std::mutex code_m_;
  std::optional<std::string> last_code_;
  rt::Watch<std::uint64_t> wake_{0};  // events the writer answered: stored or refused
  // What the server took of each run (its highest number), whether or not its rows are deleted
  // yet: rows whose deletion is under way, or that a full disk kept from deleting, are never
  // posted again; the latter are deleted later.
  struct Taken {
    std::int64_t through = 0;
    bool undeleted = false;  // the last deletion failed
  };
  std::mutex taken_m_;
  std::map<std::string, Taken, std::less<>> taken_;
  std::mutex hook_m_;
  ReclaimHook hook_;
  std::atomic<bool> reclaimed_{false};
};

// The agent's sink for a run: pushes into the uplink and gives a refusal as its text.
class UplinkHandle : public EventSink {
 public:
  explicit UplinkHandle(std::shared_ptr<LocalEventUplink> uplink) : uplink_(std::move(uplink)) {}
  std::expected<void, std::string> push(std::string kind, json::Value payload) override;
  std::string session_id() const override { return uplink_->session_id(); }

 private:
  std::shared_ptr<LocalEventUplink> uplink_;
};

}  // namespace local_runs
