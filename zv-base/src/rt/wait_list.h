// The waiting list behind every awaitable primitive: suspended operations that a state change
// completes, each cancellable through Asio's per-operation cancellation (so they compose with
// the awaitable operators).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A suspended operation. The concrete handler is kept as it is and completed by deferring it to
// its own executor, never run inline, so no lock is held when the waiting task resumes; from a
// worker thread the deferred handler runs on that same thread once the waker's handler returns.
class Waiter {
 public:
  Waiter() = default;
  template <class H>
  static Waiter of(H&& h) {
    Waiter w;
    auto ex = asio::get_associated_executor(h, asio::system_executor());
    w.context_ = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    w.impl_ = std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h));
    return w;
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // The execution context the handler resumes on.
  const asio::execution_context* context() const { return context_; }

  void complete(error_code ec) && {
    if (auto impl = std::move(impl_)) impl->complete(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(error_code ec) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& handler) : h(std::move(handler)) {}
    void complete(error_code ec) override {
      auto ex = asio::get_associated_executor(h, asio::system_executor());
      asio::defer(ex, asio::append(std::move(h), ec));
    }
    H h;
  };
  const asio::execution_context* context_ = nullptr;
  std::unique_ptr<Base> impl_;
};

// A list of waiters guarded by the owner's mutex. The owner checks its condition under that
// mutex and, when it must wait, adds the handler in the same critical section, so no wake-up
// is lost. `key` lets owners wake a subset (deadlines, versions).
class WaitList {
 public:
  using Handler = Waiter;

  explicit WaitList(std::mutex& owner);
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Takes out the waiters of every list that resume on `context` and keeps them, never to be
  // completed, for the rest of the process; returns how many. For a runtime going away whose
  // threads have stopped: what they would resume on is gone. Held here, a task that waited on a
  // list its own frame keeps alive (a queue, a cell, a manual clock) is no longer memory that
  // nothing refers to, so the leak checker reports only what a running program lost.
  static std::size_t abandon(const asio::execution_context& context);

  // Call with the owner's mutex held.
  template <class H>
  void add(H&& handler, std::int64_t key = 0) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->handler = Waiter::of(std::forward<H>(handler));
    entries_.push_back(entry);
    entry->pos = std::prev(entries_.end());
    if (slot.is_connected()) {
      slot.assign([this, weak = std::weak_ptr<Entry>(entry)](asio::cancellation_type) {
        if (auto e = weak.lock()) cancel(e);
      });
    }
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // Take waiters out (owner's mutex held); complete them with `finish` after unlocking.
  std::vector<Handler> take_all() {
    std::vector<Handler> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) {
      e->done = true;
      out.push_back(std::move(e->handler));
    }
    entries_.clear();
    return out;
  }

  // Takes the oldest waiter, if any.
  bool take_one(Handler& out) {
    if (entries_.empty()) return false;
    auto e = entries_.front();
    entries_.pop_front();
    e->done = true;
    out = std::move(e->handler);
    return true;
  }

  // Takes the waiters whose key satisfies `pred`.
  template <class Pred>
  std::vector<Handler> take_if(Pred pred) {
    std::vector<Handler> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred((*it)->key)) {
        (*it)->done = true;
        out.push_back(std::move((*it)->handler));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  static void finish(std::vector<Handler>& handlers) {
    for (auto& h : handlers) std::move(h).complete(error_code{});
  }

 private:
  struct Entry {
    std::int64_t key = 0;
    bool done = false;
    Handler handler;
    std::list<std::shared_ptr<Entry>>::iterator pos;
  };

  void cancel(const std::shared_ptr<Entry>& e) {
    Handler h;
    {
      std::lock_guard lock(owner_);
      if (e->done) return;
      e->done = true;
      h = std::move(e->handler);
      entries_.erase(e->pos);
    }
    std::move(h).complete(asio::error::operation_aborted);
  }

  std::mutex& owner_;
  std::list<std::shared_ptr<Entry>> entries_;
  // Every list is linked into one registry for abandon().
  WaitList* prev_ = nullptr;
  WaitList* next_ = nullptr;
};

// Starts an operation that completes once `ready()` holds. Coroutines should keep the returned
// awaitable in a local and then co_await it: g++ 12 may destroy temporaries of a co_await
// expression twice (a lambda holding a shared_ptr there is a double free). `ready` runs under `m`; when it is
// false the handler joins `list` until the owner wakes it.
template <class Token, class Ready>
auto async_wait_until(std::mutex& m, WaitList& list, Ready ready, Token&& token,
                      std::int64_t key = 0) {
  return asio::async_initiate<Token, void(error_code)>(
      [&m, &list, ready = std::move(ready), key](auto handler) mutable {
        std::unique_lock lock(m);
        if (ready()) {
          lock.unlock();
          Waiter::of(std::move(handler)).complete(error_code{});
          return;
        }
        list.add(std::move(handler), key);
      },
      token);
}

}  // namespace rt::detail
