// The wait between reconnect attempts: a sleep that ends early when its token is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/select.h"

namespace sync_engine {

using SleepOutcome = rt::SleepOutcome;  // Elapsed or Cancelled

inline boost::asio::awaitable<SleepOutcome> cancellable_sleep(const rt::CancelToken& token, rt::Millis d,
                                                              rt::Clock& clock = *rt::system_clock()) {
  auto wait = rt::sleep_or_cancel(token, clock, d);
  co_return co_await std::move(wait);
}

}  // namespace sync_engine
