// Notify: wakes every task that is waiting right now. Waiters that arrive later wait for the
// next notification; use Watch when a change must never be missed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>

#include "rt/wait_list.h"

namespace rt {

class Notify {
 public:
  void notify_waiters() {
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(m_);
      ++generation_;
      woken = waiters_.take_all();
    }
    detail::WaitList::finish(woken);
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    std::uint64_t seen;
    {
      std::lock_guard lock(m_);
      seen = generation_;
    }
    return detail::async_wait_until(
        m_, waiters_, [this, seen] { return generation_ != seen; }, std::forward<Token>(token));
  }

  boost::asio::awaitable<void> wait() {
    auto op = async_wait();
    co_await std::move(op);
  }

 private:
  std::mutex m_;
  std::uint64_t generation_ = 0;
  detail::WaitList waiters_{m_};
};

}  // namespace rt
