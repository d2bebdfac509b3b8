// The outbox's one writer: events are queued from any thread without waiting for the disk, and
// what is queued is committed on the blocking pool, many events per transaction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/watch.h"
#include "store/store.h"

namespace store {

struct OutboxLimits {
  std::size_t events = 10'000;     // queued and not yet stored, all runs together
  std::size_t per_commit = 1'000;  // events in one transaction
  std::chrono::milliseconds first_retry{250};  // after a failed commit, doubling
  std::chrono::milliseconds last_retry{10'000};
};

class OutboxWriter : public std::enable_shared_from_this<OutboxWriter> {
 public:
  // Called once per queued event, on the blocking pool and with no lock held, after the commit
  // that stored it is on the disk (or with the refusal of a reclaimed run, or the event's own
  // failure). A commit that fails answers nothing: its events stay queued for the next try.
  using Done = std::function<void(const Result<PushOutcome>&)>;
  // Told, with no lock held, when a commit fails, of the sessions whose events wait in the queue
  // and were not named since the last commit that stored its batch: a full disk is heard of once
  // per session, and again only after it took writes and refused them anew.
  using Failing = std::function<void(const StoreError& error, std::vector<std::string> session_ids)>;

  static std::shared_ptr<OutboxWriter> create(std::shared_ptr<SharedStore> store,
                                              std::shared_ptr<rt::Clock> clock = rt::system_clock(),
                                              OutboxLimits limits = {});

  // Queues the event behind every one queued before it. Refused, with nothing queued, when the
  // queue is full (commits fail or fall behind) or the writer is closed.
  Result<void> push(OutboxPush event, Done done);
  // What `push` would say now: refused while commits fail (with their error) or the queue is
  // full, so that a caller can decline before it does what its event records.
  Result<void> taking() const;
  // The failure of the last commit, until one stores its batch.
  std::optional<StoreError> failing() const;
  // Set once, before the first push.
  void on_failing(Failing hook);
  // The version of the commits, stored or failed; `committed` waits for a newer one.
  std::uint64_t commits() const { return commits_.get().second; }
  boost::asio::awaitable<void> committed(std::uint64_t seen);
  // Events queued for the run (or for all runs) and not yet stored. Read under the store's
  // handle lock, it agrees with the run's stored rows: a commit counts its events out before
  // it lets go of that lock.
  std::size_t queued(std::string_view run_id) const;
  std::size_t queued() const;
  // Until nothing is queued and every stored event is answered, within `limit` (real time);
  // false when the limit passed first.
  boost::asio::awaitable<bool> idle(std::chrono::milliseconds limit);
  // Stops retrying; what is still queued is never stored nor answered. Waits, within `limit`,
  // for a commit under way on the pool: once it returns in time, no job of the writer runs or
  // holds the store, so the owner's last hold of the store closes it.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Entry {
    OutboxPush event;
    Done done;
  };

  // Who holds the writer to commit (a drain on the pool, a retry that starts one): kept apart
  // from the writer, so that a holder lets go of the writer, and of the store through it, before
  // it counts itself out, and `close` knows when no one holds it any more.
  class Holders {
   public:
    // False, counting nothing, once the writer is closed.
    bool enter();
    void leave();
    // Refuses new holders and waits for those that hold it, within `limit`.
    bool close(std::chrono::milliseconds limit);

   private:
    std::mutex m_;
    std::condition_variable none_;
    std::size_t holding_ = 0;
    bool closed_ = false;
  };

  OutboxWriter(std::shared_ptr<SharedStore> store, std::shared_ptr<rt::Clock> clock, OutboxLimits limits);
  // Puts a drain on the pool, unless the writer is closed.
  void start_drain();
  // Commits batch after batch on the pool until nothing is queued or a commit fails.
  void drain();
  // The refusal of a push while the queue is full or the writer closed; under `m_`.
  std::optional<StoreError> full_locked() const;
  // Nothing queued, in flight or waiting for its answer.
  bool settled() const;
  // An event of the run is no longer queued; under `m_`.
  void count_out_locked(const std::string& run_id);
  // The next batch, or nothing (and the writer idle) when the queue is empty.
  std::optional<std::vector<Entry>> take();
  // A commit failed: the batch goes back in front and a retry is set for later.
  void failed(std::vector<Entry> batch, const StoreError& error);
  void retry_later(std::chrono::milliseconds after);

  const std::shared_ptr<SharedStore> store_;
  const std::shared_ptr<rt::Clock> clock_;
  const OutboxLimits limits_;
  rt::CancelToken closing_;
  rt::Watch<std::uint64_t> commits_{0};  // a version for every commit, stored or failed
  const std::shared_ptr<Holders> holders_ = std::make_shared<Holders>();

  mutable std::mutex m_;
  std::deque<Entry> queue_;
  std::size_t in_flight_ = 0;  // taken by the commit under way
  std::size_t answering_ = 0;  // stored by the last commit, their answers not all given yet
  std::vector<std::pair<std::string, std::size_t>> by_run_;  // queued or in flight, per run
  bool running_ = false;         // a drain is on the pool, or a retry is waiting
  bool closed_ = false;
  std::optional<StoreError> failing_;  // the failure of the last commit, until one succeeds
  std::vector<std::string> told_;      // sessions told of the failures since the last success
  Failing failing_hook_;
  std::chrono::milliseconds next_retry_{0};
};

}  // namespace store
