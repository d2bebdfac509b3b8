// The pacing routine: item coroutines on the caller's strand, their ends collected from a
// queue so that the next item is taken as soon as a place frees up.

#include "local_exec/session/paced_starts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>

#include "rt/clock.h"
#include "rt/queue.h"

namespace pace {

namespace asio = boost::asio;

namespace {

// Runs a numbered batch of coroutines under a cap. paced_skip spawns items until the cap is
// reached, then waits on a queue; an item sends its index there when its work ends, which frees a
// place for the next one. The delay rules are asked just before an item is spawned, and the item
// then sleeps that long while holding its place.
asio::awaitable<void> one_item(std::size_t index, std::chrono::milliseconds delay, Work work, rt::Clock& clock,
                               rt::Sender<std::size_t> done) {
  if (delay.count() > 0) {
    auto sleeping = clock.sleep(delay);
    co_await std::move(sleeping);
  }
  try {
    auto running = work(index);
    co_await std::move(running);
  } catch (...) {
    // A failing item still frees its place; its work reports its own failures.
  }
  done.send(index);
}

}  // namespace

asio::awaitable<std::vector<std::size_t>> paced_skip(std::size_t count, std::uint64_t limit, DelayRule delay,
                                                     Work work, rt::Clock& clock) {
  // With a cap of 0 the inner loop would start nothing and the pop below would wait for an index
  // that nobody sends.
  const std::size_t most = static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
  std::vector<std::size_t> finished;
  if (count == 0) co_return finished;
  auto [tx, rx] = rt::channel<std::size_t>();
  auto ex = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  while (finished.size() < count) {
    // With count 3 and limit 2, items 0 and 1 start at once; item 2 starts after the first index
    // arrives.
    while (in_flight < most && next < count) {
      const std::chrono::milliseconds d = delay ? delay(next) : std::chrono::milliseconds(0);
      // Detached, so the queue is the only way this loop learns that an item has ended.
      asio::co_spawn(ex, one_item(next, d, work, clock, tx), asio::detached);
      ++next;
      ++in_flight;
    }
    auto popping = rx.pop();
    auto got = co_await std::move(popping);
    if (!got) break;
    finished.push_back(*got);
    --in_flight;
  }
  co_return finished;
}

std::chrono::milliseconds paced_delay(std::chrono::milliseconds window, const std::function<double()>& rand01) {
  double u = rand01 ? rand01() : 0.0;
  if (!(u > 0.0)) u = 0.0;  // also NaN
  if (u > 1.0) u = 1.0;
  // A window of 2000 ms and a draw of 0.25 give 500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(u * static_cast<double>(window.count()))));
}

DelayRule paced(std::chrono::milliseconds window, std::function<double()> rand01) {
  return [window, rand01 = std::move(rand01)](std::size_t) { return paced_delay(window, rand01); };
}

DelayRule paced_urgent(std::chrono::milliseconds window, std::function<double()> rand01, bool all_urgent,
                       std::function<bool(std::size_t index)> urgent) {
  return [=](std::size_t i) {
    // An empty `urgent` function means that no single item is urgent. Urgent items return before a
    // random number is drawn.
    if (all_urgent || (urgent && urgent(i))) return std::chrono::milliseconds(0);
    return paced_delay(window, rand01);
  };
}

}  // namespace pace
