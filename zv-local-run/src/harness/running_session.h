// An agent session with a live process on this computer, and whether a turn is in progress;
// listed by "harness.running" and by the local-run "quit_blocked" event.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace harness {

struct RunningSession {
  std::string session_id;
  bool busy = false;

  // {"sessionId", "busy"}, both always written.
  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<RunningSession>& list);

  friend bool operator==(const RunningSession&, const RunningSession&) = default;
};

}  // namespace harness
