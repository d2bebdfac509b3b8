// The stall watch on a real runtime: a turn that holds the loop is reported with its task's
// spawn site and a stack; many short turns and the waits between turns are not.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "rt/stall_watch.h"
#include "rt/task_set.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects what the watch reports for the length of a test.
class Stalls {
 public:
  Stalls() {
    previous_ = rt::set_stall_hook([this](const rt::StallInfo& s) {
      std::lock_guard lock(m_);
      seen_.push_back(s);
      cv_.notify_all();
    });
  }
  ~Stalls() { rt::set_stall_hook(std::move(previous_)); }

  std::vector<rt::StallInfo> wait_for(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<rt::StallInfo> now() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<rt::StallInfo> seen_;
  rt::StallHook previous_;
};

// Burns `d` of the worker's processor time, as a heavy computation on the loop would; counted
// on the thread's own clock, since the watch takes out what a busy machine kept it waiting.
void spin(std::chrono::milliseconds d) {
  auto cpu_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  const std::int64_t end = cpu_ns() + std::chrono::nanoseconds(d).count();
  while (cpu_ns() < end) {
  }
}

asio::awaitable<void> hold_loop(bool sleeping, std::chrono::milliseconds d) {
  if (sleeping) {
    std::this_thread::sleep_for(d);  // a blocking call on the loop, the common case
  } else {
    spin(d);
  }
  co_return;
}

asio::awaitable<void> nothing() { co_return; }

std::string at(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

TEST(StallWatch, NamesTheTaskThatHeldTheLoop) {
  struct Case {
    const char* what;
    bool task_set;
    bool sleeping;
  };
  for (const Case& c : {Case{"rt::spawn, blocking call", false, true}, Case{"TaskSet::spawn, computation", true, false}}) {
    SCOPED_TRACE(c.what);
    Stalls stalls;
    rt::Runtime runtime(1, 1, 50ms);
    runtime.start();
    rt::TaskSet set;
    int line = 0;
    if (c.task_set) {
      line = __LINE__ + 1;
      set.spawn(hold_loop(c.sleeping, 120ms));
    } else {
      line = __LINE__ + 1;
      rt::spawn(hold_loop(c.sleeping, 120ms));
    }
    auto seen = stalls.wait_for(1, 5s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].task, at(line));
    EXPECT_GE(seen[0].length + seen[0].waited, 110ms);
    EXPECT_EQ(seen[0].limit, 50ms);
    EXPECT_FALSE(seen[0].ongoing);
    // Computing is told from waiting in the system.
    ASSERT_TRUE(seen[0].cpu.has_value());
    if (c.sleeping) {
      EXPECT_LT(*seen[0].cpu, 30ms);
    } else {
      EXPECT_GE(*seen[0].cpu * 2, seen[0].length);
    }
#if !defined(__SANITIZE_THREAD__)
    EXPECT_NE(seen[0].stack.find("+0x"), std::string::npos) << seen[0].stack;
#endif
    rt::block_on(nothing());
    EXPECT_EQ(stalls.now().size(), 1u);
  }
}

TEST(StallWatch, ShortTurnsAndWaitsAreNoStall) {
  Stalls stalls;
  rt::Runtime runtime(1, 1, 50ms);
  runtime.start();
  // 400 ms of work on the loop in turns of 1 ms, and 300 ms of waiting on a timer between them.
  rt::block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 400; ++i) {
      spin(1ms);
      auto yield = asio::post(ex, asio::use_awaitable);
      co_await std::move(yield);
    }
    asio::steady_timer timer(ex, 300ms);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }());
  // A later task has run: any report of the turns before it would have come by now.
  rt::block_on(nothing());
  for (const auto& s : stalls.now()) ADD_FAILURE() << "stall of " << s.length.count() << " ms in " << s.task;
}

// A task on the loop that waits for a lock another thread of the process holds; `asking` is
// told as it begins to wait.
asio::awaitable<void> take_lock(std::mutex& m, std::promise<void>& asking) {
  asking.set_value();
  std::lock_guard lock(m);
  co_return;
}

TEST(StallWatch, ALockHolderKeptOffTheCoresIsTheMachinesWait) {
  // The holder keeps the lock about 150 ms: runnable on a core a real-time thread takes for that
  // long (Asio's queue lock or the allocator's, held by a thread the machine keeps waiting), or
  // asleep (a thread that blocks under a lock the loop needs, which is the loop's fault).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  auto pin = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
  };
  for (bool kept_off_the_core : {true, false}) {
    SCOPED_TRACE(kept_off_the_core ? "holder waits for a core" : "holder sleeps");
    Stalls stalls;
    rt::Runtime runtime(1, 1, 50ms);
    runtime.start();
    std::mutex m;
    std::promise<void> held;
    std::promise<void> loop_done;
    std::promise<void> loop_asks;
    std::atomic<bool> taken{false};
    // Lives on past the lock, as a thread of the blocking pool does, until the turn has been
    // judged: the kernel posts a thread's wait for a core only once it gets one, just before it
    // lets the lock go, and no count of a thread that has ended can be read.
    std::thread holder([&, done = loop_done.get_future(), asks = loop_asks.get_future()] {
      if (kept_off_the_core) pin();
      {
        std::lock_guard lock(m);
        held.set_value();
        if (kept_off_the_core) {
          while (!taken.load()) {
          }
        } else {
          // From when the loop waits, so that a loop kept from starting its turn by a busy
          // machine does not shorten the sleep it is judged on.
          asks.wait_for(10s);
          std::this_thread::sleep_for(150ms);
        }
      }
      done.wait();
    });
    held.get_future().wait();
    std::promise<bool> realtime;
    std::thread core_taker;
    if (kept_off_the_core) {
      core_taker = std::thread([&] {
        sched_param fifo{};
        fifo.sched_priority = 1;
        const bool ok = pin() && ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) == 0;
        realtime.set_value(ok);
        const auto until = std::chrono::steady_clock::now() + 150ms;
        while (ok && std::chrono::steady_clock::now() < until) {
        }
        taken = true;
      });
    }
    const bool rt_ok = !kept_off_the_core || realtime.get_future().get();
    if (rt_ok) rt::block_on(take_lock(m, loop_asks));
    // A later task has run: the turn that waited for the lock has been judged.
    rt::block_on(nothing());
    loop_done.set_value();
    holder.join();
    if (core_taker.joinable()) core_taker.join();
    if (!rt_ok) GTEST_SKIP() << "no real-time scheduling here";
    auto seen = stalls.now();
    if (kept_off_the_core) {
      for (const auto& s : seen) ADD_FAILURE() << "stall of " << s.length.count() << " ms, waited " << s.waited.count();
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_GE(seen[0].length, 100ms);
      ASSERT_TRUE(seen[0].cpu.has_value());
      EXPECT_LT(*seen[0].cpu, 30ms);
    }
  }
}

TEST(StallWatch, LimitFromTheEnvironment) {
  struct Case {
    const char* value;
    bool on;
  };
  const char* kept = std::getenv("TANDREL_STALL_MS");
  std::string saved = kept ? kept : "";
  for (const Case& c : {Case{"50", true}, Case{"0", false}, Case{"-5", false}, Case{"50ms", false}, Case{"", false}}) {
    ::setenv("TANDREL_STALL_MS", c.value, 1);
    auto limit = rt::stall_limit_from_env();
    EXPECT_EQ(limit.has_value(), c.on) << c.value;
    if (limit) {
      EXPECT_GE(*limit, 50ms) << c.value;  // more in the sanitizer builds
    }
  }
  if (kept) {
    ::setenv("TANDREL_STALL_MS", saved.c_str(), 1);
  } else {
    ::unsetenv("TANDREL_STALL_MS");
  }
}

}  // namespace
