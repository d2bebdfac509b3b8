// Runtime threads, task spawning and the panic hook.

#include "rt/runtime.h"

#include "rt/heap.h"
#include "rt/hook_slot.h"
#include "rt/wait_list.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <mutex>

#include "logging/log.h"

namespace rt {

namespace {

detail::HookSlot<PanicInfo>& panic_hook() {
  static detail::HookSlot<PanicInfo> slot([](const PanicInfo& p) {
    logging::error("rt", "task failed", {{"at", p.file + ":" + std::to_string(p.line)}, {"error", p.message}});
  });
  return slot;
}

Runtime* g_current = nullptr;

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

PanicHook set_panic_hook(PanicHook hook) { return panic_hook().set(std::move(hook)); }

void report_panic(const PanicInfo& info) { panic_hook().call(info); }

PanicInfo panic_info(std::exception_ptr e, const std::source_location& where) {
  PanicInfo info{where.file_name(), static_cast<unsigned>(where.line()), "unknown exception"};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    info.message = ex.what();
  } catch (...) {
  }
  return info;
}

namespace {

// The workers when the caller names no number: one. The tasks wait on the network and on the
// blocking pool, which does the heavy work. With a second worker, every step posted while it
// idles wakes it (on a virtual machine an interrupt to another core, often 50-200 us) to take
// the step over, and a message answered in turn paid that on every hop; a push of many small
// files ran a fifth slower, and none of the transfer benchmarks ran faster. Over every benchmark
// since, two workers or one per core gained no throughput beyond the noise, and the MCP relay
// moved more messages on one worker than on either, for less CPU; a second worker only answers
// the desktop's pings sooner during a pull (at most 1 ms late instead of 9, both well in time).
unsigned workers_for(unsigned threads) { return threads ? threads : 1; }

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads, std::optional<std::chrono::milliseconds> stall_limit)
    : io_(static_cast<int>(workers_for(threads))),
      blocking_(blocking_threads ? blocking_threads : std::max(4u, usable_cores())),
      work_(asio::make_work_guard(io_)),
      threads_(workers_for(threads)) {
  // Before anything of the io_context is used: the watch brings the reactor it runs. Only a
  // runtime of one worker, the event loop, is watched: with more, the idle ones wait out of
  // the reactor's sight, in the scheduler's own queue.
  if (stall_limit && threads_ == 1) watch_ = std::make_unique<StallWatch>(io_, *stall_limit, threads_);
  g_current = this;
}

Runtime::~Runtime() {
  shutdown();
  // Tasks still waiting on our own primitives stay where they are for good; those waiting on
  // Asio's operations go with the io_context.
  detail::WaitList::abandon(io_);
  if (g_current == this) g_current = nullptr;
}

void Runtime::start() {
  if (started_) return;
  started_ = true;
  for (unsigned i = 0; i < threads_; ++i) {
    if (watch_) {
      workers_.emplace_back([this, i] { watch_->run(io_, i); });
    } else {
      workers_.emplace_back([this] { io_.run(); });
    }
  }
}

void Runtime::shutdown() {
  const HeapHold quiet;
  if (watch_) watch_->stop();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::current() { return *g_current; }

Runtime* Runtime::current_if_any() { return g_current; }

asio::strand<asio::io_context::executor_type> task_executor() {
  return asio::make_strand(Runtime::current().io());
}

void spawn(asio::awaitable<void> task, std::source_location where) {
  // co_spawn dispatches, which from a worker thread would run the task up to its first
  // suspension right here; posting first makes the start wait for the caller to return.
  // Once on the strand, co_spawn's own dispatch enters the task directly.
  auto ex = task_executor();
  asio::post(ex, [ex, task = std::move(task), where]() mutable {
    auto body = StallWatch::active() ? detail::named(std::move(task), where, false) : std::move(task);
    asio::co_spawn(ex, std::move(body), [where](std::exception_ptr e) {
      if (e) report_panic(panic_info(e, where));
    });
  });
}

}  // namespace rt
