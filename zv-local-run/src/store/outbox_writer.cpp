// The outbox writer: a queue that any thread fills at once, drained on the blocking pool one
// transaction at a time, with failed commits kept and tried again after a growing pause.

#include "store/outbox_writer.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

#include "logging/log.h"
#include "rt/crash_point.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace store {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "store";
}

std::shared_ptr<OutboxWriter> OutboxWriter::create(std::shared_ptr<SharedStore> store, std::shared_ptr<rt::Clock> clock,
                                                   OutboxLimits limits) {
  return std::shared_ptr<OutboxWriter>(new OutboxWriter(std::move(store), std::move(clock), limits));
}

OutboxWriter::OutboxWriter(std::shared_ptr<SharedStore> store, std::shared_ptr<rt::Clock> clock, OutboxLimits limits)
    : store_(std::move(store)), clock_(std::move(clock)), limits_(limits), next_retry_(limits.first_retry) {}

std::optional<StoreError> OutboxWriter::full_locked() const {
  if (closed_) return StoreError{"the outbox is closed"};
  // Nothing is dropped to make room: the caller hears of it, as of any failed write.
  if (queue_.size() + in_flight_ >= limits_.events) return failing_ ? *failing_ : StoreError{"too many events waiting to be stored"};
  return std::nullopt;
}

Result<void> OutboxWriter::taking() const {
  std::lock_guard lock(m_);
  if (auto full = full_locked()) return std::unexpected(std::move(*full));
  if (failing_) return std::unexpected(*failing_);
  return {};
}

std::optional<StoreError> OutboxWriter::failing() const {
  std::lock_guard lock(m_);
  return failing_;
}

void OutboxWriter::on_failing(Failing hook) {
  std::lock_guard lock(m_);
  failing_hook_ = std::move(hook);
}

asio::awaitable<void> OutboxWriter::committed(std::uint64_t seen) {
  auto changing = commits_.changed(seen);
  (void)co_await std::move(changing);
}

Result<void> OutboxWriter::push(OutboxPush event, Done done) {
  bool start = false;
  {
    std::lock_guard lock(m_);
    if (auto full = full_locked()) return std::unexpected(std::move(*full));
    auto run = std::find_if(by_run_.begin(), by_run_.end(), [&](const auto& r) { return r.first == event.run_id; });
    if (run == by_run_.end()) {
      by_run_.emplace_back(event.run_id, 1);
    } else {
      ++run->second;
    }
    queue_.push_back(Entry{std::move(event), std::move(done)});
    start = !std::exchange(running_, true);
  }
  if (start) start_drain();
  return {};
}

bool OutboxWriter::Holders::enter() {
  std::lock_guard lock(m_);
  if (closed_) return false;
  ++holding_;
  return true;
}

void OutboxWriter::Holders::leave() {
  std::lock_guard lock(m_);
  if (--holding_ == 0) none_.notify_all();
}

bool OutboxWriter::Holders::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  closed_ = true;
  return none_.wait_for(lock, limit, [this] { return holding_ == 0; });
}

void OutboxWriter::start_drain() {
  if (!holders_->enter()) return;
  asio::post(rt::Runtime::current().blocking(), [self = shared_from_this(), holders = holders_]() mutable {
    self->drain();
    self.reset();
    holders->leave();
  });
}

void OutboxWriter::count_out_locked(const std::string& run_id) {
  auto run = std::find_if(by_run_.begin(), by_run_.end(), [&](const auto& r) { return r.first == run_id; });
  if (run != by_run_.end() && --run->second == 0) by_run_.erase(run);
}

std::size_t OutboxWriter::queued(std::string_view run_id) const {
  std::lock_guard lock(m_);
  auto run = std::find_if(by_run_.begin(), by_run_.end(), [&](const auto& r) { return r.first == run_id; });
  return run == by_run_.end() ? 0 : run->second;
}

std::size_t OutboxWriter::queued() const {
  std::lock_guard lock(m_);
  return queue_.size() + in_flight_;
}

bool OutboxWriter::settled() const {
  std::lock_guard lock(m_);
  return queue_.empty() && in_flight_ == 0 && answering_ == 0;
}

asio::awaitable<bool> OutboxWriter::idle(std::chrono::milliseconds limit) {
  auto waiting = rt::with_timeout(limit, [](OutboxWriter* self) -> asio::awaitable<void> {
    for (;;) {
      const std::uint64_t seen = self->commits_.get().second;
      if (self->settled()) co_return;
      auto changing = self->commits_.changed(seen);
      co_await std::move(changing);
    }
  }(this));
  co_return co_await std::move(waiting);
}

void OutboxWriter::close(std::chrono::milliseconds limit) {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // Their answers hold the uplinks that hold this writer: gone, they keep nothing alive.
    dropped = std::move(queue_);
    queue_.clear();
    for (const Entry& e : dropped) count_out_locked(e.event.run_id);
  }
  closing_.cancel();
  dropped.clear();
  if (!holders_->close(limit)) logging::warn(kLog, "outbox closed with a commit still under way");
}

std::optional<std::vector<OutboxWriter::Entry>> OutboxWriter::take() {
  std::lock_guard lock(m_);
  if (queue_.empty() || closed_) {
    running_ = false;
    return std::nullopt;
  }
  const std::size_t n = std::min(queue_.size(), limits_.per_commit);
  std::vector<Entry> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  in_flight_ = n;
  return batch;
}

void OutboxWriter::drain() {
  while (auto batch = take()) {
    std::vector<OutboxPush> events;
    events.reserve(batch->size());
    for (Entry& e : *batch) events.push_back(std::move(e.event));
    Result<std::vector<Result<PushOutcome>>> stored;
    {
      auto guard = store_->lock();
      stored = guard->outbox_push_all(events);
      if (stored) {
        // Counted out before the handle's lock goes, so that a count of the run's rows and of
        // what is queued, read under that lock, holds each event once.
        std::lock_guard lock(m_);
        answering_ = std::exchange(in_flight_, 0);
        for (const OutboxPush& e : events) count_out_locked(e.run_id);
      }
    }
    if (!stored) {
      for (std::size_t i = 0; i < events.size(); ++i) (*batch)[i].event = std::move(events[i]);
      failed(std::move(*batch), stored.error());
      return;
    }
    rt::crash_point("outbox.stored");
    bool recovered = false;
    {
      std::lock_guard lock(m_);
      recovered = failing_.has_value();
      failing_.reset();
      told_.clear();
      next_retry_ = limits_.first_retry;
    }
    if (recovered) logging::info(kLog, "outbox commits again");
    for (std::size_t i = 0; i < batch->size(); ++i) {
      if ((*batch)[i].done) (*batch)[i].done((*stored)[i]);
    }
    // Whoever waits for the writer to be idle reads what the answers did, so it is idle only now.
    {
      std::lock_guard lock(m_);
      answering_ = 0;
    }
    commits_.modify([](std::uint64_t& n) { ++n; });
  }
}

void OutboxWriter::failed(std::vector<Entry> batch, const StoreError& error) {
  bool first = false;
  std::chrono::milliseconds after{};
  std::size_t waiting = 0;
  std::vector<std::string> untold;
  Failing hook;
  {
    std::lock_guard lock(m_);
    in_flight_ = 0;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
    first = !failing_.has_value();
    failing_ = error;
    after = next_retry_;
    next_retry_ = std::min(next_retry_ * 2, limits_.last_retry);
    waiting = queue_.size();
    for (const Entry& e : queue_) {
      const std::string& s = e.event.session_id;
      if (std::find(told_.begin(), told_.end(), s) == told_.end()) {
        told_.push_back(s);
        untold.push_back(s);
      }
    }
    if (!untold.empty()) hook = failing_hook_;
  }
  // Once per run of failures; the events stay queued and count as pending meanwhile.
  if (first) {
    logging::warn(kLog, "outbox commit failed, events kept for another try: " + error.display(),
                  {{"waiting", static_cast<unsigned long>(waiting)}});
  }
  // Told before the commit's version moves, so that whoever waits on it finds them told.
  if (hook) hook(error, std::move(untold));
  commits_.modify([](std::uint64_t& n) { ++n; });
  retry_later(after);
}

void OutboxWriter::retry_later(std::chrono::milliseconds after) {
  // The wait holds no writer: a writer let go meanwhile, and its store, go at once.
  rt::spawn([](std::weak_ptr<OutboxWriter> weak, std::shared_ptr<Holders> holders, rt::CancelToken closing,
               std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds after) -> asio::awaitable<void> {
    auto sleeping = rt::sleep_or_cancel(closing, *clock, after);
    // Cancelled only by `close`: nothing is left to do.
    if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled || !holders->enter()) co_return;
    if (auto self = weak.lock()) self->start_drain();
    holders->leave();
  }(weak_from_this(), holders_, closing_, clock_, after));
}

}  // namespace store
