// The stale-folder task of the inventory: notices of reported folders that are gone become one
// incremental report after a quiet period, at most one per minimum gap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "rt/clock.h"
#include "rt/queue.h"

namespace inventory {
class Inventory;
}

namespace inventory_stale {

// Coalesces stale-folder notices (a quiet second), one delta report per cycle, cycles at least
// `gap` apart; ends when the queue closes or the inventory is gone.
boost::asio::awaitable<void> rescan_loop(std::chrono::milliseconds quiet, std::chrono::milliseconds gap,
                                         std::shared_ptr<rt::Clock> clock, rt::Receiver<std::string> notices,
                                         std::weak_ptr<inventory::Inventory> inventory);

}  // namespace inventory_stale
