// Waits, with a bound, until a condition that another thread makes true holds; for states a test
// cannot await directly (a task gone to sleep, a window run dry).
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
