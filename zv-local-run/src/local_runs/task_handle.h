// A handle on a spawned task of the local runs: it can be aborted, and it tells whether the
// task has finished.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "rt/cancel.h"

namespace local_runs {

class TaskHandle {
 public:
  // Spawns `task` on the runtime; aborting cancels it at its next wait.
  static TaskHandle spawn(boost::asio::awaitable<void> task);

  void abort() const { token_.cancel(); }
  bool finished() const { return done_->load(); }

 private:
  TaskHandle() = default;
  rt::CancelToken token_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace local_runs
