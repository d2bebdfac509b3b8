// Mutex: a one-permit lock that tasks await instead of blocking a thread. The guard releases
// it and hands the permit to the oldest waiter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "rt/wait_list.h"

namespace rt {

class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    Mutex* m_ = nullptr;
  };

 private:
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_acquire(Token&& token = {}) {
    // The permit is taken inside ready(), under the lock, or handed over by unlock().
    return detail::async_wait_until(
        m_, waiters_,
        [this] {
          if (locked_) return false;
          locked_ = true;
          return true;
        },
        std::forward<Token>(token));
  }

 public:
  // A free permit is taken at once, without the trip through the executor a wait costs; a
  // free lock has no waiters (unlock hands the permit straight over), so none is overtaken.
  boost::asio::awaitable<Guard> lock() {
    if (Guard free = try_lock(); free.owns_lock()) co_return free;
    auto acquire = async_acquire();
    co_await std::move(acquire);
    co_return Guard(this);
  }

  // Takes the permit only when it is free.
  Guard try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    detail::WaitList::Handler next;
    {
      std::lock_guard lock(m_);
      if (!waiters_.take_one(next)) {
        locked_ = false;
        return;
      }
      // The permit passes straight to the waiter: locked_ stays true.
    }
    std::move(next).complete({});
  }

  std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_{m_};
};

}  // namespace rt
