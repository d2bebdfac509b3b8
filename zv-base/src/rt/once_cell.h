// OnceCell: a value written once and then read by anyone without waiting; tasks that need it
// before it is written can await it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>

#include "rt/wait_list.h"

namespace rt {

template <class T>
class OnceCell {
 public:
  // Stores the value when the cell is empty; false when it was already set.
  bool set(T value) {
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(m_);
      if (ready_.load(std::memory_order_relaxed)) return false;
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      woken = waiters_.take_all();
    }
    detail::WaitList::finish(woken);
    return true;
  }

  // The value, or nullptr while the cell is empty. Never waits.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  boost::asio::awaitable<const T*> wait() {
    if (const T* v = get()) co_return v;
    auto ready = [this] { return ready_.load(std::memory_order_relaxed); };
    auto wait = detail::async_wait_until(m_, waiters_, ready, boost::asio::use_awaitable);
    co_await std::move(wait);
    co_return get();
  }

 private:
  std::mutex m_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  detail::WaitList waiters_{m_};
};

}  // namespace rt
