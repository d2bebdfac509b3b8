// Spawning an abortable task.

#include "local_runs/task_handle.h"

#include "rt/runtime.h"
#include "rt/select.h"

namespace local_runs {

TaskHandle TaskHandle::spawn(boost::asio::awaitable<void> task) {
  TaskHandle h;
  rt::spawn([](rt::CancelToken token, std::shared_ptr<std::atomic<bool>> done,
               boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> d;
      ~Mark() { d->store(true); }
    } mark{done};
    auto racing = rt::until_cancelled(token, std::move(t));
    (void)co_await std::move(racing);
  }(h.token_, h.done_, std::move(task)));
  return h;
}

}  // namespace local_runs
