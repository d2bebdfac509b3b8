// What the local runs tell the handoff service: handoff events of the forward connection, each
// time it connects, reclaims of a run, and whether a handoff to this computer is under way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"

namespace local_runs {

class SyncEvents {
 public:
  virtual ~SyncEvents() = default;
  // Copies both and handles the event on a task of its own; the caller does not wait.
  virtual void on_event(std::string type, json::Value payload) = 0;
  virtual void on_connected() = 0;
  virtual void on_reclaimed(std::string session_id, std::optional<std::int64_t> current_control_epoch) = 0;
  virtual bool handoff_in_progress(const std::string& session_id) = 0;
};

}  // namespace local_runs
