// A WebSocket operation under a time limit: a watchdog drops the connection when the limit
// passes, which ends the operation. The operation itself is awaited directly, never raced in
// a parallel group, so the WebSocket layer's own cancellation is never involved.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/websocket.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/select.h"

namespace chan {

namespace detail {

// Shared by the operation and its watchdog; the WebSocket is only touched under the lock and
// only while the operation runs.
struct Watch {
  std::mutex m;
  net::WebSocket* ws;
  bool fired = false;
  rt::CancelToken done;
  explicit Watch(net::WebSocket* w) : ws(w) {}
};

inline boost::asio::awaitable<void> watchdog(std::shared_ptr<Watch> w, std::shared_ptr<rt::Clock> clock,
                                             std::chrono::milliseconds limit) {
  auto sleeping = rt::sleep_or_cancel(w->done, *clock, limit);
  if (co_await std::move(sleeping) != rt::SleepOutcome::Elapsed) co_return;
  std::lock_guard lock(w->m);
  if (!w->ws) co_return;
  w->fired = true;
  w->ws->abort();
}

}  // namespace detail

// The operation's result, or nothing when the limit passed first (the connection is then
// gone). Run it on the executor that owns the WebSocket (a strand when several tasks could
// touch it).
template <class T>
boost::asio::awaitable<std::optional<T>> within(net::WebSocket& ws, std::shared_ptr<rt::Clock> clock,
                                                std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
  auto w = std::make_shared<detail::Watch>(&ws);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, detail::watchdog(w, std::move(clock), limit), boost::asio::detached);
  T r = co_await std::move(op);
  bool fired;
  {
    std::lock_guard lock(w->m);
    w->ws = nullptr;
    fired = w->fired;
  }
  w->done.cancel();
  if (fired) co_return std::nullopt;
  co_return std::optional<T>(std::move(r));
}

}  // namespace chan
