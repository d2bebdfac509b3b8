// What "local_run.status" answers: the active run, if any, its outbox counts and the state of
// the forward connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace local_runs {

// The forward connection's state word.
enum class Forwarding : std::uint8_t { Off, Connecting, Connected };

std::string_view name(Forwarding state);

struct ActiveView {
  std::string session_id;
  std::string run_id;
  std::int64_t control_epoch = 0;
  bool reclaimed = false;  // control was taken back and the uplink stopped

  json::Value serialize() const;
};

struct LocalRunStatus {
  std::optional<ActiveView> active;  // null when no run is active
  std::uint64_t pending = 0;
  std::uint64_t reclaimed = 0;
  Forwarding forwarding = Forwarding::Off;

  // {"active", "pending", "reclaimed", "forwarding"}, all always written.
  json::Value serialize() const;
};

}  // namespace local_runs
