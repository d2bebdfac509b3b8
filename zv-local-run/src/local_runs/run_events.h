// Events a local run sends to the desktop as "local_run.event": each a tagged object whose
// "kind" comes first and whose every key is always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/detected.h"
#include "harness/running_session.h"
#include "json/value.h"

namespace local_runs {

struct LocalRunEvent {
  // Control of the run was taken back; its uplink stopped.
  struct Reclaimed {
    std::string session_id;
    std::string run_id;
    std::optional<std::int64_t> current_control_epoch;  // written as null when unknown
  };
  struct UplinkError {
    std::string session_id;
    std::string code;
  };
  struct DeliveryFailed {
    std::string session_id;
    std::string what;
    std::string reason;
  };
  struct ForwardStopped {
    std::string code;
  };
  struct Resumed {
    std::string session_id;
  };
  struct HarnessChoiceNeeded {
    std::string session_id;
    std::vector<harness::Detected> options;
  };
  struct QuitBlocked {
    std::vector<harness::RunningSession> sessions;
  };

  std::variant<Reclaimed, UplinkError, DeliveryFailed, ForwardStopped, Resumed,
               HarnessChoiceNeeded, QuitBlocked>
      variant;

  std::string_view kind() const;
  json::Value serialize() const;
};

}  // namespace local_runs
