// CancelToken: the one way long-running tasks are told to stop. Copies share one flag; once
// cancelled it stays cancelled, and every task awaiting cancelled() wakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "rt/wait_list.h"

namespace rt {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(state_->m);
      if (state_->flag.exchange(true)) return;
      woken = state_->waiters.take_all();
    }
    detail::WaitList::finish(woken);
  }

  bool is_cancelled() const { return state_->flag.load(std::memory_order_acquire); }

  // Completes once the token is cancelled (at once when it already is). Composable with the
  // awaitable operators: when another branch wins, this wait is withdrawn.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    auto st = state_;
    return detail::async_wait_until(
        st->m, st->waiters, [st] { return st->flag.load(); }, std::forward<Token>(token));
  }

  boost::asio::awaitable<void> cancelled() const {
    auto keep = state_;  // the state outlives the wait even if this handle is dropped
    auto wait = async_wait();
    co_await std::move(wait);
  }

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::mutex m;
    std::atomic<bool> flag{false};
    detail::WaitList waiters{m};
  };
  std::shared_ptr<State> state_;
};

}  // namespace rt
