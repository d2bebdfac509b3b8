// "Whichever comes first" for tasks that must stop when their token is cancelled: the work and
// the cancellation race, and the loser is withdrawn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/cancel.h"
#include "rt/clock.h"

namespace rt {

namespace detail {

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// The work's result out of a race against a void wait (always the last alternative). The
// awaitable operators flatten a variant result into the race's own variant, keeping its
// alternatives at the same indexes, so a variant T is rebuilt by index: its void branches are
// monostate alternatives that count as results like any other.
template <class T, class R, std::size_t... I>
std::optional<T> rebuild_variant(R&& race, std::index_sequence<I...>) {
  std::optional<T> out;
  ((race.index() == I ? (void)out.emplace(std::in_place_index<I>, std::move(std::get<I>(race))) : (void)0), ...);
  return out;
}

template <class T, class R>
std::optional<T> work_result(R&& race) {
  constexpr std::size_t last = std::variant_size_v<std::remove_cvref_t<R>> - 1;
  if (race.index() == last) return std::nullopt;
  if constexpr (is_variant<T>::value) {
    return rebuild_variant<T>(std::forward<R>(race), std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return std::optional<T>(std::move(std::get<0>(race)));
  }
}

}  // namespace detail

// The work's result, or nullopt when the token was cancelled first.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(const CancelToken& token,
                                                         boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = std::move(work) || token.cancelled();
  auto r = co_await std::move(race);
  co_return detail::work_result<T>(std::move(r));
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
  auto race = std::move(work) || timer.async_wait(boost::asio::use_awaitable);
  auto r = co_await std::move(race);
  co_return detail::work_result<T>(std::move(r));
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
