// The runtime primitives under real threads: queues, locks, cancellation, clocks, task sets.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "resident_memory.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/heap.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task_set.h"
#include "rt/watch.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RtTest : public ::testing::Test {
 protected:
  RtTest() : rt_(4, 2) { rt_.start(); }
  rt::Runtime rt_;
};

asio::awaitable<void> real_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(RtTest, QueueDeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = rt::channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  });
  auto got = rt::block_on([](rt::Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.pop()) out.push_back(*v);
    co_return out;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(RtTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = rt::channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
  EXPECT_TRUE(tx.is_closed());
}

template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 5s; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A full bounded queue holds its pusher until the reader takes enough weight, lets a plain send
// through, and fails a waiting pusher once the reader is gone.
TEST_F(RtTest, BoundedQueuePushWaitsWhileFullAndFailsWhenTheReaderGoes) {
  auto [tx, rx] = rt::bounded_channel<std::string>(4, rt::text_weight);
  std::atomic<int> pushed{0};
  std::promise<bool> last;
  auto waiting = last.get_future();
  rt::spawn([](rt::Sender<std::string> tx, std::atomic<int>& pushed, std::promise<bool>& last) -> asio::awaitable<void> {
    for (const char* text : {"abc", "de", "f"}) {
      auto push = tx.push(text);
      if (!co_await std::move(push)) co_return;
      ++pushed;
    }
    auto push = tx.push("never");
    last.set_value(co_await std::move(push));
  }(tx, pushed, last));
  ASSERT_TRUE(eventually([&] { return pushed == 2; }));  // "abc" and "de" weigh 5 of 4
  EXPECT_TRUE(tx.send("g"));                              // a send does not wait
  EXPECT_EQ(pushed.load(), 2);
  EXPECT_EQ(rx.try_pop(), "abc");  // 3 of 4 left: the pusher goes on, then waits again at 4
  ASSERT_TRUE(eventually([&] { return pushed == 3; }));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  rx.close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(RtTest, MutexKeepsOneHolderAtATime) {
  rt::Mutex m;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  rt::TaskSet tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.spawn([](rt::Mutex& m, std::atomic<int>& inside, std::atomic<int>& max_inside) -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto g = co_await m.lock();
        int now = ++inside;
        int prev = max_inside.load();
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
        co_await real_sleep(0ms);
        --inside;
      }
    }(m, inside, max_inside));
  }
  rt::block_on(tasks.wait_idle());
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_TRUE(m.try_lock().owns_lock());
}

TEST_F(RtTest, LockThatLosesARaceDoesNotKeepThePermit) {
  rt::Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.owns_lock());
  rt::CancelToken token;
  std::thread([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  }).detach();
  bool got = rt::block_on([](rt::Mutex& m, rt::CancelToken token) -> asio::awaitable<bool> {
    auto r = co_await rt::until_cancelled(token, m.lock());
    co_return r.has_value();
  }(m, token));
  EXPECT_FALSE(got);
  held.release();
  EXPECT_TRUE(m.try_lock().owns_lock());
}

TEST_F(RtTest, CancelWakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
  rt::CancelToken token;
  rt::TaskSet tasks;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    tasks.spawn([](rt::CancelToken t, std::atomic<int>& woke) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++woke;
    }(token, woke));
  }
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();
  rt::block_on(tasks.wait_idle());
  EXPECT_EQ(woke.load(), 8);
  rt::block_on(token.cancelled());
  EXPECT_TRUE(rt::CancelToken(token).is_cancelled());
}

TEST_F(RtTest, UntilCancelledReturnsTheWorkWhenItWins) {
  rt::CancelToken token;
  auto r = rt::block_on(rt::until_cancelled(token, []() -> asio::awaitable<int> { co_return 7; }()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

// A race of a value and a void wait, itself raced against the token: which branch won
// survives, the void one included.
TEST_F(RtTest, UntilCancelledKeepsTheWinningBranchOfARace) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = [](std::shared_ptr<rt::ManualClock> c, std::shared_ptr<rt::Watch<int>> w,
                 rt::CancelToken t) -> asio::awaitable<int> {
    auto wake = w->changed(w->get().second);
    auto sleep = c->sleep(30s);
    auto either = std::move(wake) || std::move(sleep);
    auto waited = rt::until_cancelled(t, std::move(either));
    auto r = co_await std::move(waited);
    co_return r ? static_cast<int>(r->index()) : -1;
  };
  auto clock = std::make_shared<rt::ManualClock>();
  auto watch = std::make_shared<rt::Watch<int>>(0);
  for (int want : {0, 1, -1}) {
    rt::CancelToken token;
    auto done = rt::spawn_future(race(clock, watch, token));
    while (clock->sleepers() == 0) std::this_thread::yield();
    if (want == 0) watch->set(1);
    if (want == 1) clock->advance(30s);
    if (want == -1) token.cancel();
    EXPECT_EQ(done.get(), want);
    EXPECT_EQ(clock->sleepers(), 0u);
  }
}

TEST_F(RtTest, ManualClockWakesSleepersAtTheirDeadline) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::CancelToken token;
  std::atomic<int> outcome{-1};
  rt::TaskSet tasks;
  tasks.spawn([](std::shared_ptr<rt::ManualClock> c, rt::CancelToken t, std::atomic<int>& out) -> asio::awaitable<void> {
    auto r = co_await rt::sleep_or_cancel(t, *c, 30s);
    out = r == rt::SleepOutcome::Elapsed ? 1 : 0;
  }(clock, token, outcome));
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(29s);
  EXPECT_EQ(outcome.load(), -1);
  clock->advance(1s);
  rt::block_on(tasks.wait_idle());
  EXPECT_EQ(outcome.load(), 1);

  tasks.spawn([](std::shared_ptr<rt::ManualClock> c, rt::CancelToken t, std::atomic<int>& out) -> asio::awaitable<void> {
    auto r = co_await rt::sleep_or_cancel(t, *c, 30s);
    out = r == rt::SleepOutcome::Elapsed ? 1 : 0;
  }(clock, token, outcome));
  while (clock->sleepers() == 0) std::this_thread::yield();
  token.cancel();
  rt::block_on(tasks.wait_idle());
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(RtTest, WatchNeverMissesAChange) {
  rt::Watch<int> w(0);
  auto [v0, ver0] = w.get();
  w.set(5);
  auto [v1, ver1] = rt::block_on(w.changed(ver0));
  EXPECT_EQ(v1, 5);
  EXPECT_GT(ver1, ver0);
}

TEST_F(RtTest, OnceCellIsWrittenOnce) {
  rt::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::thread([&] { cell.set("first"); }).join();
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*rt::block_on(cell.wait()), "first");
}

TEST_F(RtTest, NotifyWakesCurrentWaiters) {
  rt::Notify n;
  rt::TaskSet tasks;
  std::atomic<bool> woke{false};
  std::atomic<bool> waiting{false};
  tasks.spawn([](rt::Notify& n, std::atomic<bool>& waiting, std::atomic<bool>& woke) -> asio::awaitable<void> {
    auto wait = n.async_wait(asio::deferred);
    waiting = true;
    co_await std::move(wait);
    woke = true;
  }(n, waiting, woke));
  while (!waiting) std::this_thread::yield();
  n.notify_waiters();
  rt::block_on(tasks.wait_idle());
  EXPECT_TRUE(woke);
}

TEST_F(RtTest, SpawnBlockingReturnsValuesAndExceptions) {
  int v = rt::block_on(rt::spawn_blocking([] { return 41 + 1; }));
  EXPECT_EQ(v, 42);
  EXPECT_THROW(rt::block_on(rt::spawn_blocking([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
}

// What the work holds is let go before its caller resumes: a caller that tears down what it
// shared with the work (the last hold of a store) must find nothing of it left on the pool.
TEST_F(RtTest, SpawnBlockingLetsGoOfTheWorkBeforeItsCallerResumes) {
  auto held = std::make_shared<int>(0);
  auto counts = rt::block_on([](std::shared_ptr<int> held) -> asio::awaitable<std::pair<long, long>> {
    auto counting = rt::spawn_blocking([w = held] { return w.use_count(); });
    long during = co_await std::move(counting);
    co_return std::pair{during, held.use_count()};
  }(held));
  EXPECT_EQ(counts.first, 3) << "the test, the task and the work";
  EXPECT_EQ(counts.second, 2) << "the work's hold is gone";
}

// The work runs on the pool while its starter goes on, not inline and not only once awaited:
// here it waits for a go that the starter gives only after the start returned.
TEST_F(RtTest, StartBlockingRunsWhileTheStarterGoesOn) {
  auto got = rt::block_on([]() -> asio::awaitable<bool> {
    auto go = std::make_shared<std::promise<void>>();
    auto cell = rt::start_blocking([ready = go->get_future().share()] {
      return ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    EXPECT_EQ(cell->get(), nullptr);
    go->set_value();
    auto waiting = cell->wait();
    co_return *co_await std::move(waiting);
  }());
  EXPECT_TRUE(got);
}

// The work's captures are gone by the time its result can be seen: one that went after the
// result would outlive a caller that goes on to tear down what they point to.
TEST_F(RtTest, StartBlockingLetsGoOfTheWorkBeforeItsResultIsSeen) {
  struct Seen {
    std::shared_ptr<rt::OnceCell<bool>> cell;
    std::atomic<bool> gone{false}, after_result{false};
  };
  struct Witness {
    explicit Witness(std::shared_ptr<Seen> s) : s(std::move(s)) {}
    Witness(Witness&&) = default;
    ~Witness() {
      if (!s) return;
      s->after_result = s->cell->get() != nullptr;
      s->gone = true;
    }
    std::shared_ptr<Seen> s;
  };
  auto seen = std::make_shared<Seen>();
  rt::block_on([](std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    auto go = std::make_shared<std::promise<void>>();
    // The work waits for the cell to be known to its witness.
    seen->cell = rt::start_blocking([w = Witness(seen), ready = go->get_future().share()] {
      return ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    go->set_value();
    auto waiting = seen->cell->wait();
    EXPECT_TRUE(*co_await std::move(waiting));
  }(seen));
  ASSERT_TRUE(testing_support::eventually([&] { return seen->gone.load(); }));
  EXPECT_FALSE(seen->after_result);
}

// With one worker, a task that ran inline would take the spawner's lock on its own thread.
TEST(RtSpawnTest, SpawnReturnsBeforeTheTaskRunsSoTheCallerMayHoldALockTheTaskTakes) {
  rt::Runtime single(1, 1);
  single.start();
  struct Shared {
    std::mutex m;
    std::vector<std::string> order;
  };
  auto shared = std::make_shared<Shared>();
  auto done = std::make_shared<rt::OnceCell<bool>>();
  rt::block_on([](std::shared_ptr<Shared> s, std::shared_ptr<rt::OnceCell<bool>> done) -> asio::awaitable<void> {
    std::lock_guard lock(s->m);
    for (int i = 0; i < 2; ++i) {
      auto task = [](std::shared_ptr<Shared> s, std::shared_ptr<rt::OnceCell<bool>> done) -> asio::awaitable<void> {
        std::lock_guard lock(s->m);
        s->order.push_back("task");
        if (s->order.size() == 4) done->set(true);
        co_return;
      }(s, done);
      if (i == 0) {
        rt::spawn(std::move(task));
      } else {
        rt::TaskSet tasks;
        tasks.spawn(std::move(task));
      }
      s->order.push_back("spawned");
    }
    co_return;
  }(shared, done));
  rt::block_on(done->wait());
  std::lock_guard lock(shared->m);
  EXPECT_EQ(shared->order, (std::vector<std::string>{"spawned", "spawned", "task", "task"}));
}

// Tasks left waiting when their runtime goes are taken off the lists they waited on and kept:
// a change that comes later (the clock moving on) wakes nothing on the runtime that is gone, and
// a task whose own frame holds what it waits on is still held, not lost memory.
TEST(RtTeardownTest, TasksStillWaitingAreKeptOffTheirListsWhenTheRuntimeGoes) {
  struct Flag {
    std::shared_ptr<std::atomic<int>> freed;
    ~Flag() { ++*freed; }
  };
  auto freed = std::make_shared<std::atomic<int>>(0);
  auto asleep = std::make_shared<std::atomic<int>>(0);
  auto clock = std::make_shared<rt::ManualClock>();
  {
    rt::Runtime runtime(2, 1);
    runtime.start();
    auto own_cell = [](std::shared_ptr<Flag>, std::shared_ptr<std::atomic<int>> asleep) -> asio::awaitable<void> {
      auto cell = std::make_shared<rt::OnceCell<bool>>();
      ++*asleep;
      auto waiting = cell->wait();
      co_await std::move(waiting);
    };
    auto on_clock = [](std::shared_ptr<Flag>, std::shared_ptr<rt::ManualClock> clock,
                       std::shared_ptr<std::atomic<int>> asleep) -> asio::awaitable<void> {
      ++*asleep;
      auto sleeping = clock->sleep(std::chrono::hours(1));
      co_await std::move(sleeping);
    };
    rt::spawn(own_cell(std::make_shared<Flag>(freed), asleep));
    rt::spawn(on_clock(std::make_shared<Flag>(freed), clock, asleep));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!(*asleep == 2 && clock->sleepers() == 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(clock->sleepers(), 1u);
  }
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->advance(std::chrono::hours(2));  // would resume a task on the destroyed runtime
  EXPECT_EQ(*freed, 0);
}

// The helper's exit: every pool thread of a runtime ends at once while work on other threads
// still allocates, frees and hands the heap back. The allocator's per-thread bookkeeping must
// come through (its failure aborts the process), and a trim never waits on the ending threads.
TEST(RtTeardownTest, ManyPoolThreadsEndAtOnceBesideHeapWork) {
  constexpr int kThreads = 32;
  std::atomic<bool> done{false};
  std::thread beside([&] {
    while (!done) {
      std::vector<std::unique_ptr<char[]>> held;
      for (int k = 0; k < 64; ++k) held.emplace_back(new char[std::size_t(k) * 4099 % (256u << 10) + 1]);
      rt::trim_heap();
    }
  });
  for (int round = 0; round < 8; ++round) {
    rt::Runtime runtime(2, kThreads);
    runtime.start();
    std::atomic<int> started{0};
    for (int i = 0; i < kThreads; ++i) {
      asio::post(runtime.blocking(), [&started, i] {
        ++started;
        std::vector<std::unique_ptr<char[]>> held;
        for (int k = 0; k < 256; ++k) {
          held.emplace_back(new char[std::size_t(k + i) * 131 % (64u << 10) + 1]);
          if (k % 64 == 0) rt::trim_heap();
        }
      });
    }
    rt::DedicatedThread own;
    EXPECT_EQ(rt::block_on(own.run([] { return 7; })), 7);
    ASSERT_TRUE(testing_support::eventually([&] { return started == kThreads; }, 10s));
    runtime.shutdown();
  }
  done = true;
  beside.join();
}

// Many small blocks freed below one still held: only a trim gives their pages back. After work
// of that size the hand-back trims, and what it gave back stays given back.
TEST(RtHeapTest, HandBackAfterLargeWorkReturnsItsPages) {
  if (testing_support::kSanitized) GTEST_SKIP() << "the sanitizer's allocator holds the heap";
  constexpr std::size_t kBlocks = 200'000;  // of 320 bytes: about 64 MiB
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& b : blocks) {
    b.reset(new char[320]);
    std::fill_n(b.get(), 320, 'x');
  }
  const long full = testing_support::resident_kib(::getpid());
  const std::unique_ptr<char[]> top = std::move(blocks.back());  // pins the top of the heap
  blocks.clear();
  rt::hand_back_heap();
  const long after = testing_support::resident_kib(::getpid());
  EXPECT_LT(after, full - 32 * 1024) << "resident " << full << " KiB before, " << after << " KiB after";
}

TEST_F(RtTest, TaskFailureReachesThePanicHook) {
  std::atomic<bool> seen{false};
  auto old = rt::set_panic_hook([&](const rt::PanicInfo& p) {
    if (p.message == "boom") seen = true;
  });
  rt::TaskSet tasks;
  tasks.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  rt::block_on(tasks.wait_idle());
  rt::set_panic_hook(old);
  EXPECT_TRUE(seen);
}

}  // namespace
