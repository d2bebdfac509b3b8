// The stall watch: names every turn of the event loop that runs longer than a limit (the task
// that ran, a stack of the worker taken while it was stuck), so heavy work on the loop shows.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

namespace rt {

namespace asio = boost::asio;

// One turn that ran past the limit. `length` is the turn's wall time less what the worker spent
// waiting for a core (`waited`), its own wait or, while it slept, the longest wait of another
// thread of the process (the holder of a lock it slept in), so a busy machine does not pass for
// a busy loop; `cpu` is the part of it the worker computed (the rest it waited in the system: a
// disk, a lock, a sleep).
struct StallInfo {
  std::chrono::milliseconds length{0};
  std::optional<std::chrono::milliseconds> cpu;
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds limit{0};
  std::string task;   // "file:line" of the task's spawn, or "none" when no named task ran
  std::string stack;  // the worker's frames while it was stuck, "module+0xoffset" each, innermost first
  bool ongoing = false;  // the turn had not ended yet when this was reported
};
using StallHook = std::function<void(const StallInfo&)>;

// Installs the hook called for every stall (on the worker once its turn ends, or on the watch's
// own thread for a turn that does not end); returns the previous one. The default writes one
// warning line: "event loop stalled" with the fields above.
StallHook set_stall_hook(StallHook hook);

// The limit that TANDREL_STALL_MS asks for (whole milliseconds above zero), scaled up in the
// sanitizer builds, whose code runs several times slower; nullopt (no watch) otherwise.
std::optional<std::chrono::milliseconds> stall_limit_from_env();

// Watches the workers of one io_context. Made before anything of the io_context is used: it
// puts its own reactor in place, which tells it when a worker waits for events.
class StallWatch {
 public:
  StallWatch(asio::io_context& io, std::chrono::milliseconds limit, unsigned workers);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The loop of worker `index` (below `workers`): io.run(), one handler at a time.
  void run(asio::io_context& io, unsigned index);

  // Ends the monitor: no stack is taken after this (a worker still measures its own turns).
  // Called before the workers are joined, so that no signal goes to a thread that is gone.
  void stop();

  // Whether any watch exists, so that tasks started now carry their names.
  static bool active();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// A task's spawn site, linked into the list the watch reads while its task runs; it lives in
// the task's frame, on the task's strand.
class TaskName {
 public:
  TaskName(const std::source_location& where, const asio::any_io_executor& ex);
  ~TaskName();
  TaskName(const TaskName&) = delete;
  TaskName& operator=(const TaskName&) = delete;

  const char* file = nullptr;
  unsigned line = 0;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  TaskName* prev = nullptr;
  TaskName* next = nullptr;
  bool linked = false;
};

}  // namespace detail

}  // namespace rt
