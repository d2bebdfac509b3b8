// Semaphore: a fixed number of permits that tasks await in the order they asked; a returned
// permit passes straight to the oldest waiter, so no newcomer overtakes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <utility>

#include "rt/wait_list.h"

namespace rt {

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }

   private:
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : free_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  boost::asio::awaitable<Permit> acquire() {
    // Taken inside ready(), under the lock, or handed over by give_back().
    auto waiting = detail::async_wait_until(
        m_, waiters_,
        [this] {
          if (free_ == 0) return false;
          --free_;
          return true;
        },
        boost::asio::use_awaitable);
    co_await std::move(waiting);
    co_return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard lock(m_);
    return free_;
  }

 private:
  void give_back() {
    detail::WaitList::Handler next;
    {
      std::lock_guard lock(m_);
      if (!waiters_.take_one(next)) {
        ++free_;
        return;
      }
    }
    std::move(next).complete({});
  }

  mutable std::mutex m_;
  std::size_t free_;
  detail::WaitList waiters_{m_};
};

}  // namespace rt
