// Spawning an abortable task.

#include "local_runs/task_handle.h"

#include "rt/runtime.h"

namespace local_runs {

TaskHandle TaskHandle::spawn(std::shared_ptr<const void> owner, const Make& make) {
  TaskHandle h;
  h.start(std::move(owner), make);
  return h;
}

void TaskHandle::start(std::shared_ptr<const void> owner, const Make& make) const {
  rt::spawn([](std::shared_ptr<const void> owner, std::shared_ptr<std::atomic<bool>> done,
               boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> d;
      ~Mark() { d->store(true); }
    } mark{done};
    co_await std::move(t);
  }(std::move(owner), done_, make(token_)));
}

}  // namespace local_runs
