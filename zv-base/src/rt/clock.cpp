// The system clock and the manual clock of tests.

#include "rt/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

namespace {

// Serves wall and monotonic time either from the system's clocks or from two counters that move
// only when a caller moves them. A manual sleep becomes a deadline on the monotonic counter and
// waits in a list until advance() reaches it. One mutex guards the counters and the list.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::int64_t mono_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  boost::asio::awaitable<void> sleep(Millis d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::int64_t start_ms) : wall_(start_ms) {}

std::int64_t ManualClock::now_ms() const {
  std::lock_guard lock(m_);
  return wall_;
}

std::int64_t ManualClock::mono_ms() const {
  std::lock_guard lock(m_);
  return mono_;
}

boost::asio::awaitable<void> ManualClock::sleep(Millis d) {
  std::int64_t deadline;
  {
    // Held only to read the counter: advance() needs this mutex to end the sleep.
    std::lock_guard lock(m_);
    deadline = mono_ + d.count();
  }
  auto waiting = sleep_until_mono(deadline);
  co_await std::move(waiting);
}

boost::asio::awaitable<void> ManualClock::sleep_until_mono(std::int64_t deadline) {
  auto ready = [this, deadline] { return mono_ >= deadline; };
  auto wait = detail::async_wait_until(m_, waiters_, ready, boost::asio::use_awaitable, deadline);
  co_await std::move(wait);
}

void ManualClock::advance(Millis d) {
  std::vector<detail::WaitList::Handler> woken;
  {
    std::lock_guard lock(m_);
    wall_ += d.count();
    mono_ += d.count();
    std::int64_t now = mono_;
    // A sleep of 50 begun at 100 has deadline 150: advancing to 149 leaves it waiting, 150 wakes
    // it.
    woken = waiters_.take_if([now](std::int64_t deadline) { return deadline <= now; });
  }
  // Runs after the lock is released, since a woken task may call now_ms() or sleep again, and the
  // mutex is not recursive.
  detail::WaitList::finish(woken);
}

void ManualClock::set_now_ms(std::int64_t ms) {
  std::lock_guard lock(m_);
  // Moves wall time alone, even backwards; sleepers depend on the monotonic counter and stay
  // asleep.
  wall_ = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

}  // namespace rt
