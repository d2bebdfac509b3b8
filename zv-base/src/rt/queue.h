// Queue: a multi-producer, single-consumer queue. Sending never waits. When the last Sender is
// gone the receiver drains what is left and then sees the end; when the Receiver is gone every
// send fails (and the value is dropped).
//
//   auto [tx, rx] = rt::channel<json::Value>();
//   tx.send(v);                         // false once the receiver has ended
//   while (auto v = co_await rx.pop()) …
//
// A bounded queue holds at most `capacity` of weight (each value weighs 1, or what the weigher
// says): `push` waits while it is full, so a producer that a program or a peer drives stops
// taking input until the reader catches up, and nothing is dropped. `send` still never waits
// and counts towards the weight: it is for producers whose amount is bounded elsewhere (one
// reply per request), so each pusher overshoots by at most the value it holds.
//
//   auto [tx, rx] = rt::bounded_channel<std::string>(1 << 20, rt::text_weight);
//   co_await tx.push(text);             // false once the receiver has ended
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Bounded queues only: the weight held and the pushers waiting for room.
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t (*weigh)(const T&) = nullptr;
  std::size_t weight = 0;
  WaitList room_waiters{m};

  std::size_t weight_of(const T& v) const { return weigh ? weigh(v) : 1; }
  bool has_room() const { return capacity == 0 || receiver_gone || weight < capacity; }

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

  // Queues the value without waiting, also past a bound; false (value dropped) when the
  // receiver has ended or this is empty.
  bool send(T value) const { return st_ && *put(*st_, value, false); }

  // Waits while a bounded queue is full, then queues the value; false (value dropped) when the
  // receiver has ended or this is empty.
  boost::asio::awaitable<bool> push(T value) const {
    auto st = st_;  // the wait holds the queue, not this sender
    if (!st) co_return false;
    // Queued at once while there is room: a wait completes through the executor, a cost that
    // every value would pay.
    if (auto done = put(*st, value, true)) co_return *done;
    auto room = [st] { return st->has_room(); };
    auto wait = detail::async_wait_until(st->m, st->room_waiters, room, boost::asio::use_awaitable);
    co_await std::move(wait);
    co_return *put(*st, value, false);
  }

  // The weight queued and not yet taken: what a producer that cannot wait measures itself
  // against. Always 0 for an unbounded queue.
  std::size_t weight() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->m);
    return st_->weight;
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
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t, std::size_t (*)(const U&));

  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) { attach(); }
  // Moves the value in and answers true; false once the receiver is gone. With `if_room`, a
  // full queue leaves the value where it is and answers nothing.
  static std::optional<bool> put(detail::QueueState<T>& st, T& value, bool if_room) {
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(st.m);
      if (st.receiver_gone) return false;
      if (if_room && !st.has_room()) return std::nullopt;
      if (st.capacity) st.weight += st.weight_of(value);
      st.items.push_back(std::move(value));
      woken = st.waiters.take_all();
    }
    detail::WaitList::finish(woken);
    return true;
  }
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
    std::vector<detail::WaitList::Handler> woken;
    std::optional<T> v;
    {
      std::lock_guard lock(st_->m);
      if (st_->items.empty()) return std::nullopt;
      v.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      if (st_->capacity) {
        st_->weight -= std::min(st_->weight, st_->weight_of(*v));
        if (st_->has_room() && !st_->room_waiters.empty()) woken = st_->room_waiters.take_all();
      }
    }
    detail::WaitList::finish(woken);
    return v;
  }

  // Ends the queue for the senders; values still queued are dropped and waiting pushers fail.
  void close() {
    if (!st_) return;
    std::vector<detail::WaitList::Handler> woken;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_gone = true;
      st_->items.clear();
      st_->weight = 0;
      woken = st_->room_waiters.take_all();
    }
    detail::WaitList::finish(woken);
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

// A queue whose `push` waits while it holds `capacity` (at least 1) of weight.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity, std::size_t (*weigh)(const T&) = nullptr) {
  auto [tx, rx] = channel<T>();
  tx.st_->capacity = capacity ? capacity : 1;
  tx.st_->weigh = weigh;
  return {std::move(tx), std::move(rx)};
}

// The weight of a text: its length in bytes.
inline std::size_t text_weight(const std::string& text) { return text.size(); }

}  // namespace rt
