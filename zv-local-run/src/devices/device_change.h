// The notice that this computer's registered device changed, sent as "devices.changed"
// (snake_case keys, unlike the device rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace devices {

struct DeviceChange {
  enum class Reason : std::uint8_t { Revoked, Switched };

  std::optional<std::string> device_id;           // null after a revocation
  std::optional<std::string> previous_device_id;  // null when none was stored
  Reason reason = Reason::Revoked;

  static std::string_view to_word(Reason reason);
  // {"device_id", "previous_device_id", "reason"}, every key always written.
  json::Value serialize() const;
};

}  // namespace devices
