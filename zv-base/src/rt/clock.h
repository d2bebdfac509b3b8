// Clock: wall time, monotonic time and sleeping, behind one interface so that behaviour that
// depends on time (back-off, throttles, intervals) can be driven by tests without waiting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rt/wait_list.h"

namespace rt {

using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
  // Monotonic milliseconds since an arbitrary start; only differences mean anything.
  virtual std::int64_t mono_ms() const = 0;
  // Completes after `d`; cancellable like any other wait.
  virtual boost::asio::awaitable<void> sleep(Millis d) = 0;
};

// The real clock, shared by the whole process.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when a test advances it. Sleepers wake when their deadline is reached.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000);

  std::int64_t now_ms() const override;
  std::int64_t mono_ms() const override;
  boost::asio::awaitable<void> sleep(Millis d) override;
  // Completes once the monotonic time reaches `deadline_ms`, for a caller that fixed the
  // deadline itself before a test could move the clock.
  boost::asio::awaitable<void> sleep_until_mono(std::int64_t deadline_ms);

  void advance(Millis d);
  void set_now_ms(std::int64_t ms);
  // Number of tasks sleeping right now (lets a test wait until a task has gone to sleep).
  std::size_t sleepers() const;

 private:
  mutable std::mutex m_;
  std::int64_t wall_;
  std::int64_t mono_ = 0;
  detail::WaitList waiters_{m_};
};

}  // namespace rt
