// Queue: an unbounded multi-producer, single-consumer queue. Sending never waits. When the last
// Sender is gone the receiver drains what is left and then sees the end; when the Receiver is
// gone every send fails (and the value is dropped).
//
//   auto [tx, rx] = rt::channel<json::Value>();
//   tx.send(v);                         // false once the receiver has ended
//   while (auto v = co_await rx.pop()) …
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/wait_list.h"

namespace rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  WaitList waiters{m};

  void drop_sender() {
    std::vector<WaitList::Handler> woken;
    {
      std::lock_guard lock(m);
      if (--senders == 0) woken = waiters.take_all();
    }
    WaitList::finish(woken);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      reset();
      st_ = o.st_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value; false (value dropped) when the receiver has ended or this is empty.
  bool send(T value) const {
    if (!st_) return false;
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(st_->m);
      if (st_->receiver_gone) return false;
      st_->items.push_back(std::move(value));
      woken = st_->waiters.take_all();
    }
    detail::WaitList::finish(woken);
    return true;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->receiver_gone;
  }

  explicit operator bool() const { return st_ != nullptr; }

  void reset() {
    if (st_) {
      st_->drop_sender();
      st_.reset();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    ++st_->senders;
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    if (auto v = try_pop()) co_return v;
    auto st = st_;
    auto ready = [st] { return !st->items.empty() || st->senders == 0; };
    auto wait = detail::async_wait_until(st->m, st->waiters, ready, boost::asio::use_awaitable);
    co_await std::move(wait);
    co_return try_pop();
  }

  // A value if one is queued now.
  std::optional<T> try_pop() {
    std::lock_guard lock(st_->m);
    if (st_->items.empty()) return std::nullopt;
    T v = std::move(st_->items.front());
    st_->items.pop_front();
    return v;
  }

  // Ends the queue for the senders; values still queued are dropped.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receiver_gone = true;
    st_->items.clear();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace rt
