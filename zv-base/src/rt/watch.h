// Watch: a value with a version. Readers copy the current value and await a version newer than
// the one they saw, so no change is ever missed (intermediate values may be skipped).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

#include "rt/wait_list.h"

namespace rt {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void set(T value) {
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(m_);
      value_ = std::move(value);
      ++version_;
      woken = waiters_.take_all();
    }
    detail::WaitList::finish(woken);
  }

  // Changes the value in place under the lock.
  template <class F>
  void modify(F f) {
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(m_);
      f(value_);
      ++version_;
      woken = waiters_.take_all();
    }
    detail::WaitList::finish(woken);
  }

  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(m_);
    return {value_, version_};
  }
  T value() const { return get().first; }

  // Tasks parked in `changed`; each has seen the current version (a newer one wakes it at once).
  std::size_t waiters() const {
    std::lock_guard lock(m_);
    return waiters_.size();
  }

  // Completes with the value and version once the version is newer than `seen`.
  boost::asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    auto ready = [this, seen] { return version_ > seen; };
    auto wait = detail::async_wait_until(m_, waiters_, ready, boost::asio::use_awaitable);
    co_await std::move(wait);
    co_return get();
  }

 private:
  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  detail::WaitList waiters_{m_};
};

}  // namespace rt
