// Stale-folder notices from the archive resolver, coalesced into one delta report per quiet
// second, reports at least the minimum gap apart.

#include "inventory_stale/rescan_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "inventory/inventory.h"
#include "logging/log.h"

namespace inventory_stale {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Waits for a notice, gathers more until a quiet period passes, keeps the gap since the previous
// cycle, then awaits one report. The inventory is held strongly only around the report, so this
// task does not keep it alive while waiting.
asio::awaitable<void> rescan_loop(std::chrono::milliseconds quiet, std::chrono::milliseconds gap,
                                  std::shared_ptr<rt::Clock> clock, rt::Receiver<std::string> notices,
                                  std::weak_ptr<inventory::Inventory> inventory) {
  std::optional<std::int64_t> last_start;
  for (;;) {
    auto first = notices.pop();
    std::optional<std::string> source_root = co_await std::move(first);
    if (!source_root) co_return;
    long long count = 1;
    for (;;) {
      // Each notice restarts the quiet period; index 1 means the sleep finished first.
      auto next = notices.pop() || clock->sleep(quiet);
      auto won = co_await std::move(next);
      if (won.index() == 1) break;
      if (!std::get<0>(won)) co_return;
      ++count;
    }
    if (last_start) {
      const std::int64_t since = clock->mono_ms() - *last_start;
      if (since < gap.count()) {
        // The gap runs from start to start: with a gap of 60000 and 45000 elapsed, 15000 remain.
        auto waiting = clock->sleep(std::chrono::milliseconds(gap.count() - since));
        co_await std::move(waiting);
        // Notices from the wait are covered by the report about to start.
        while (notices.try_pop()) {
        }
      }
    }
    logging::info("inventory", "清单里的目录已不在：重扫并增量上报", {{"source_root", *source_root}, {"reports", count}});
    last_start = clock->mono_ms();
    auto self = inventory.lock();
    if (!self) co_return;
    auto reporting = self->report(false);
    (void)co_await std::move(reporting);
  }
}

}  // namespace inventory_stale
