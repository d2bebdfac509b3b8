// TaskSet: owns a group of running tasks, counts them as they finish, lets the owner wait until
// none is left, and carries a token the tasks can watch to stop early.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <source_location>

#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/wait_list.h"

namespace rt {

class TaskSet {
 public:
  TaskSet() : st_(std::make_shared<State>()) {}

  // Starts the task; an escaping exception is reported like rt::spawn does.
  void spawn(boost::asio::awaitable<void> task,
             std::source_location where = std::source_location::current()) {
    {
      std::lock_guard lock(st_->m);
      ++st_->running;
    }
    rt::spawn(run(st_, std::move(task), where), where);
  }

  std::size_t running() const {
    std::lock_guard lock(st_->m);
    return st_->running;
  }

  // Completes once no task of the set is running.
  boost::asio::awaitable<void> wait_idle() {
    auto st = st_;
    auto ready = [st] { return st->running == 0; };
    auto wait = detail::async_wait_until(st->m, st->idle, ready, boost::asio::use_awaitable);
    co_await std::move(wait);
  }

  const CancelToken& token() const { return st_->token; }
  void cancel() { st_->token.cancel(); }

 private:
  struct State {
    mutable std::mutex m;
    std::size_t running = 0;
    detail::WaitList idle{m};
    CancelToken token;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<State> st, boost::asio::awaitable<void> task,
                                          std::source_location where) {
    try {
      co_await std::move(task);
    } catch (...) {
      report_panic(panic_info(std::current_exception(), where));
    }
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(st->m);
      if (--st->running == 0) woken = st->idle.take_all();
    }
    detail::WaitList::finish(woken);
  }

  std::shared_ptr<State> st_;
};

}  // namespace rt
