// The request stop signal: set once, awaited by the running operation.

#include "local_exec/exec/stop.h"

namespace local_exec {

bool Stop::set(StopReason reason) {
  bool set = false;
  cell_.modify([&](std::optional<StopReason>& v) {
    if (!v) {
      v = reason;
      set = true;
    }
  });
  return set;
}

boost::asio::awaitable<StopReason> Stop::fired() {
  auto [value, version] = cell_.get();
  while (!value) {
    auto next = cell_.changed(version);
    auto got = co_await std::move(next);
    value = got.first;
    version = got.second;
  }
  co_return *value;
}

}  // namespace local_exec
