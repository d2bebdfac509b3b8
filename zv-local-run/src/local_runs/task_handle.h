// A handle on a spawned task of the local runs: it can be aborted, and it tells whether the
// task has finished. The task watches its token itself and races it only against waits of
// its own (sleeps, queues), never against a network operation: those end by closing their
// connection, not by Asio's cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "rt/cancel.h"

namespace local_runs {

class TaskHandle {
 public:
  using Make = std::function<boost::asio::awaitable<void>(rt::CancelToken)>;
  // Spawns the task that `make` builds around the handle's token.
  static TaskHandle spawn(const Make& make);
  // A handle whose task is started later with start(), so that an owner can publish the handle
  // under its lock and start the task after releasing it. An abort before the start reaches
  // the task through its token.
  static TaskHandle unstarted() { return TaskHandle(); }
  void start(const Make& make) const;

  void abort() const { token_.cancel(); }
  bool finished() const { return done_->load(); }

 private:
  TaskHandle() = default;
  rt::CancelToken token_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace local_runs
