// Spawning an abortable task.

#include "local_runs/task_handle.h"

#include "rt/runtime.h"

namespace local_runs {

// Runs a task detached on the runtime, sharing its cancel token and done flag with the handle.
TaskHandle TaskHandle::spawn(const Make& make) {
  TaskHandle h;
  h.start(make);
  return h;
}

void TaskHandle::start(const Make& make) const {
  rt::spawn([](std::shared_ptr<std::atomic<bool>> done, boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
    // The destructor sets the flag even when the task ends by an exception.
    struct Mark {
      std::shared_ptr<std::atomic<bool>> d;
      ~Mark() { d->store(true); }
    } mark{done};
    co_await std::move(t);
  }(done_, make(token_)));
}

}  // namespace local_runs
