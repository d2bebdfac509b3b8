// "Whichever comes first" for tasks that must stop when their token is cancelled: the work and
// the cancellation race, and the loser is withdrawn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <type_traits>
#include <variant>

#include "rt/cancel.h"
#include "rt/clock.h"

namespace rt {

namespace detail {
// The awaitable operators flatten a variant result into the race's own variant, which would
// shift the branch index; a box keeps every result one alternative.
template <class T>
struct Boxed {
  T value;
};
template <class T>
boost::asio::awaitable<Boxed<T>> boxed(boost::asio::awaitable<T> work) {
  co_return Boxed<T>{co_await std::move(work)};
}
}  // namespace detail

// The work's result, or nullopt when the token was cancelled first.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(const CancelToken& token,
                                                         boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = detail::boxed(std::move(work)) || token.cancelled();
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

// True when the work finished, false when the token was cancelled first.
inline boost::asio::awaitable<bool> until_cancelled(const CancelToken& token,
                                                    boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = std::move(work) || token.cancelled();
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

enum class SleepOutcome { Elapsed, Cancelled };

// A sleep that ends early when the token is cancelled.
inline boost::asio::awaitable<SleepOutcome> sleep_or_cancel(const CancelToken& token, Clock& clock,
                                                            Millis d) {
  if (token.is_cancelled()) co_return SleepOutcome::Cancelled;
  auto sleep = until_cancelled(token, clock.sleep(d));
  bool elapsed = co_await std::move(sleep);
  co_return elapsed ? SleepOutcome::Elapsed : SleepOutcome::Cancelled;
}

// The work's result, or nullopt when `limit` (real time) passed first; the work is withdrawn then.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(Millis limit, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto race = detail::boxed(std::move(work)) || timer.async_wait(boost::asio::use_awaitable);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

// True when the work finished within `limit`.
inline boost::asio::awaitable<bool> with_timeout(Millis limit, boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto race = std::move(work) || timer.async_wait(boost::asio::use_awaitable);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

}  // namespace rt
