// The stop signal of one request: empty at first, set once to the reason the request must end;
// the running operation awaits the first change.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "rt/watch.h"

namespace local_exec {

enum class StopReason { Cancel, Interrupt };

class Stop {
 public:
  static std::shared_ptr<Stop> make() { return std::make_shared<Stop>(); }

  // Sets the reason unless one is already there; true when this call set it.
  bool set(StopReason reason);
  std::optional<StopReason> reason() const { return cell_.value(); }
  // Completes with the reason once one is set (at once when it already is).
  boost::asio::awaitable<StopReason> fired();

 private:
  rt::Watch<std::optional<StopReason>> cell_;
};

}  // namespace local_exec
