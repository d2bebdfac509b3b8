// A bounded broadcast channel: every receiver sees each value sent after it subscribed; one
// that falls more than the capacity behind loses the oldest and is told how many; all see
// the end once the channel is closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "rt/notify.h"

namespace device_mux {

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    std::mutex m;
    std::deque<T> buf;        // the last `capacity` values
    std::uint64_t first = 0;  // sequence number of buf.front()
    std::uint64_t next = 0;   // sequence number of the next value sent
    std::size_t capacity;
    bool closed = false;
    rt::Notify wake;
  };

 public:
  struct Item {
    enum class Kind : std::uint8_t { Value, Lagged, Closed };
    Kind kind = Kind::Closed;
    T value{};
    std::uint64_t lost = 0;  // Lagged
  };

  class Receiver {
   public:
    boost::asio::awaitable<Item> recv() {
      for (;;) {
        auto wake = st_->wake.async_wait();
        {
          std::lock_guard lock(st_->m);
          if (pos_ < st_->first) {
            Item i{Item::Kind::Lagged, T{}, st_->first - pos_};
            pos_ = st_->first;
            co_return i;
          }
          if (pos_ < st_->next) {
            Item i{Item::Kind::Value, st_->buf[pos_ - st_->first], 0};
            ++pos_;
            co_return i;
          }
          if (st_->closed) co_return Item{};
        }
        co_await std::move(wake);
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> st, std::uint64_t pos) : st_(std::move(st)), pos_(pos) {}
    std::shared_ptr<State> st_;
    std::uint64_t pos_;
  };

  explicit Broadcast(std::size_t capacity) : st_(std::make_shared<State>(capacity)) {}
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Never fails, with or without receivers.
  void send(T value) {
    {
      std::lock_guard lock(st_->m);
      if (st_->closed) return;
      st_->buf.push_back(std::move(value));
      ++st_->next;
      while (st_->buf.size() > st_->capacity) {
        st_->buf.pop_front();
        ++st_->first;
      }
    }
    st_->wake.notify_waiters();
  }

  Receiver subscribe() {
    std::lock_guard lock(st_->m);
    return Receiver(st_, st_->next);
  }

  void close() {
    {
      std::lock_guard lock(st_->m);
      st_->closed = true;
    }
    st_->wake.notify_waiters();
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace device_mux
