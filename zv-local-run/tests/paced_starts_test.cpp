// The pacing routine: how many items are in flight at once, and that each item's work waits
// for its own random delay.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "local_exec/session/paced_starts.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace {

using namespace std::chrono_literals;

class PacedStarts : public ::testing::Test {
 protected:
  PacedStarts() : rt_(2, 1) { rt_.start(); }

  // Runs `count` items whose work records its start and ends at once.
  std::vector<std::size_t> run(std::size_t count, std::uint64_t limit, pace::DelayRule rule) {
    pace::Work work = [this](std::size_t i) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(m_);
        started_.push_back(i);
      }
      int now = ++in_flight_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      auto s = clock_->sleep(10ms);  // the work takes a while on the clock
      co_await std::move(s);
      --in_flight_;
    };
    auto f = rt::spawn_future(pace::paced_skip(count, limit, std::move(rule), std::move(work), *clock_));
    while (f.wait_for(1ms) != std::future_status::ready) clock_->advance(5ms);
    return f.get();
  }

  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::mutex m_;
  std::vector<std::size_t> started_;
  std::atomic<int> in_flight_{0}, most_{0};
};

TEST_F(PacedStarts, ItemsStartInTheOrderOfTheirDelays) {
  std::deque<double> draws{0.9, 0.1, 0.5};
  std::mutex dm;
  auto rand = [&] {
    std::lock_guard lock(dm);
    double d = draws.front();
    draws.pop_front();
    return d;
  };
  auto done = run(3, 4, pace::paced(2s, rand));
  EXPECT_EQ(started_, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(done, started_);
  EXPECT_EQ(most_.load(), 1);  // 200 ms apart, each done after 10 ms
}

TEST_F(PacedStarts, LimitZeroRunsOneAtATime) {
  auto done = run(5, 0, pace::paced(0ms, [] { return 1.0; }));
  EXPECT_EQ(done, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most_.load(), 1);
}

TEST_F(PacedStarts, UrgentItemsDoNotWaitAndTheLimitHolds) {
  auto rule = pace::paced_urgent(2s, [] { return 1.0; }, true, nullptr);
  EXPECT_EQ(rule(0), 0ms);
  auto some = pace::paced_urgent(2s, [] { return 7.0; }, false, [](std::size_t i) { return i == 1; });
  EXPECT_EQ(some(0), 2s);  // a draw above 1 counts as 1
  EXPECT_EQ(some(1), 0ms);
  EXPECT_EQ(pace::paced_delay(2s, [] { return -1.0; }), 0ms);

  auto done = run(6, 4, std::move(rule));
  EXPECT_EQ(done.size(), 6u);
  EXPECT_EQ(most_.load(), 4);
}

}  // namespace
