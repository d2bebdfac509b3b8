// The discovery task: chooses between following the session-change feed and long-polling
// the session list, runs that mode until the link, the server or the token says otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "local_exec/discovery/discovery.h"
#include "local_exec/discovery/feed.h"
#include "rt/cancel.h"

namespace discovery {

enum class Trigger : std::uint8_t { Enter, Gap, NoItems, ExecSessions, Lagged, Fallback, Wake, Token, Retry };
std::string_view trigger_name(Trigger t);

namespace strategy {

// The task body; ends when the token is cancelled or the local exec side is gone.
boost::asio::awaitable<void> on_notify(std::shared_ptr<Discovery> d, rt::CancelToken cancel);

// Mirrors the cursor into the metrics and saves cursor and view for the scope, on the blocking
// pool (a synced write of a value that grows with the sessions listed).
boost::asio::awaitable<void> persist(Discovery& d, const StrategyState& st);

}  // namespace strategy
}  // namespace discovery
