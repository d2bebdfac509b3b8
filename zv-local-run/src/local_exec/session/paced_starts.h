// Spreading many channel starts over time: at most a few in flight, each after a random part
// of a window, so that a computer with many sessions does not open every channel at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace rt {
class Clock;
}

namespace pace {

// The delay of the item with this index, asked when the item is taken.
using DelayRule = std::function<std::chrono::milliseconds(std::size_t index)>;
// The work of one item.
using Work = std::function<boost::asio::awaitable<void>(std::size_t index)>;

// Runs the work of items 0..count-1 in order, at most `limit` (0 counts as 1) in flight, each
// first sleeping its delay on `clock` (a sleeping item counts as in flight); gives the indexes
// in the order their work finished. Everything runs on the caller's strand.
boost::asio::awaitable<std::vector<std::size_t>> paced_skip(std::size_t count, std::uint64_t limit, DelayRule delay,
                                                            Work work, rt::Clock& clock);

// U × window, U from `rand01` held to [0, 1].
std::chrono::milliseconds paced_delay(std::chrono::milliseconds window, const std::function<double()>& rand01);

// The rule of `paced`: every item waits paced_delay.
DelayRule paced(std::chrono::milliseconds window, std::function<double()> rand01);
// Urgent items (all of them with `all_urgent`) do not wait; the others as `paced`.
DelayRule paced_urgent(std::chrono::milliseconds window, std::function<double()> rand01, bool all_urgent,
                       std::function<bool(std::size_t index)> urgent);

}  // namespace pace
