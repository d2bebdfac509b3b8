// The asynchronous runtime: one multi-threaded io_context for tasks, a separate thread pool
// for blocking work, and the two ways to start work on them (spawn, spawn_blocking).
//
// The rule for starting tasks: rt::spawn, TaskSet::spawn and spawn_future never run any of the
// task on the caller's stack; the start is posted, and the call returns before the task's first
// line. A caller may therefore spawn while it holds a lock the task will take. The same is not
// true of callbacks and event sinks, which run where they are called: never hold a mutex across
// one of those, nor across any call that may come back into the same object.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/stall_watch.h"

namespace rt {

namespace asio = boost::asio;

// What a task that failed with an escaping exception reports: where the task was started and
// what it threw.
struct PanicInfo {
  std::string file;
  unsigned line = 0;
  std::string message;
};
using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook called for every task that fails; returns the previous one so that hooks
// can be chained. The default hook writes the failure to the log.
PanicHook set_panic_hook(PanicHook hook);
void report_panic(const PanicInfo& info);
PanicInfo panic_info(std::exception_ptr e, const std::source_location& where);

// The cores this process may run on (fewer than the machine's when pinned with taskset).
unsigned usable_cores();

class Runtime {
 public:
  // threads == 0: one worker, the event loop. The blocking pool has its own threads, at least
  // four and one per core. With a stall limit, every turn of the one worker longer than it is
  // reported (rt/stall_watch.h).
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0,
                   std::optional<std::chrono::milliseconds> stall_limit = stall_limit_from_env());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  unsigned workers() const { return threads_; }

  // Starts the worker threads (once).
  void start();
  // Stops the io_context and joins its workers and the blocking pool.
  void shutdown();

  // The runtime that spawn() and spawn_blocking() use; set by the most recent constructor.
  static Runtime& current();
  // The same, or null once the last runtime is being torn down.
  static Runtime* current_if_any();

 private:
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  unsigned threads_;
  std::unique_ptr<StallWatch> watch_;
  std::vector<std::thread> workers_;
  bool started_ = false;
};

// Each task runs on a strand of its own: the branches of an awaitable-operator race (`a || b`)
// then never run on two threads at once, which Asio's per-operation cancellation needs.
asio::strand<asio::io_context::executor_type> task_executor();

// Starts a task on the runtime, on a strand of its own, always through the queue: the task
// first runs after spawn() has returned (see the rule at the top). An exception that escapes
// the task is caught and reported through the panic hook, never lost.
void spawn(asio::awaitable<void> task, std::source_location where = std::source_location::current());

namespace detail {
// The task behind its name for the stall watch and, when `post_first`, one trip through its
// strand's queue, so that nothing of it runs inline.
template <class T>
asio::awaitable<T> named(asio::awaitable<T> task, std::source_location where, bool post_first) {
  auto ex = co_await asio::this_coro::executor;
  TaskName name(where, ex);
  if (post_first) {
    auto posting = asio::post(ex, asio::use_awaitable);
    co_await std::move(posting);
  }
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `f` on `pool` and resumes the caller with its result (or its exception).
template <class F>
auto run_on(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = pool.get_executor();
  // What `f` holds goes before the caller resumes: the spawn's frame, which keeps `body`, ends
  // on the pool after the caller has the result, and a caller who has it may tear down what it
  // shared with `f` (the last hold of a store closes its file).
  if constexpr (std::is_void_v<R>) {
    auto body = [f = std::move(f)]() mutable -> asio::awaitable<void> {
      F work = std::move(f);
      work();
      co_return;
    };
    auto run = asio::co_spawn(ex, std::move(body), asio::use_awaitable);
    co_await std::move(run);
  } else {
    auto body = [f = std::move(f)]() mutable -> asio::awaitable<R> {
      R value = [&f] {
        F work = std::move(f);
        return work();
      }();
      co_return value;
    };
    auto run = asio::co_spawn(ex, std::move(body), asio::use_awaitable);
    co_return co_await std::move(run);
  }
}

// Runs `f` on the blocking pool and resumes the caller with its result (or its exception).
template <class F>
auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  return run_on(Runtime::current().blocking(), std::move(f));
}

// A thread of its own for blocking calls that must never queue behind the blocking pool's
// work (the desktop's input and output): one call at a time, in order. The calls it runs must
// have returned before it is destroyed, which joins the thread.
class DedicatedThread {
 public:
  DedicatedThread() : pool_(1) {}
  template <class F>
  auto run(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    return run_on(pool_, std::move(f));
  }

 private:
  asio::thread_pool pool_;
};

template <class T>
class OnceCell;

// Starts `f` on the blocking pool at once and hands back the cell its result lands in: the
// caller goes on meanwhile and awaits the cell when it needs the result, which costs no trip
// between threads when the result came first. `f` returns a value and throws nothing, and owns
// (or shares) all it touches, as it may outlive its caller. Callers include rt/once_cell.h.
// `then` runs on the pool once the result is in the cell: it may wake a caller that waits on
// something else meanwhile.
template <class F, class Then>
auto start_blocking(F f, Then then) -> std::shared_ptr<OnceCell<std::invoke_result_t<F>>> {
  auto cell = std::make_shared<OnceCell<std::invoke_result_t<F>>>();
  asio::post(Runtime::current().blocking(), [f = std::move(f), then = std::move(then), cell]() mutable noexcept {
    // What `f` holds is let go before the result is published, so that a caller who has the
    // result may tear down what it shared with `f`.
    auto value = [&f] {
      F work = std::move(f);
      return work();
    }();
    cell->set(std::move(value));
    then();
  });
  return cell;
}

template <class F>
auto start_blocking(F f) -> std::shared_ptr<OnceCell<std::invoke_result_t<F>>> {
  return start_blocking(std::move(f), [] {});
}

// Starts a task on the current runtime (on its own strand, posted like spawn()) and hands back
// its outcome, for threads outside the runtime: the caller goes on and collects the result later.
template <class T>
std::future<T> spawn_future(asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
  return asio::co_spawn(task_executor(), detail::named(std::move(task), where, true), asio::use_future);
}

// Runs a task on the current runtime and blocks the calling thread (never a worker) until it
// ends; rethrows what the task threw.
template <class T>
T block_on(asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
  return spawn_future(std::move(task), where).get();
}

}  // namespace rt
