// The hardware key this computer registers with: a stable identifier of the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hardware {

// Derived from /etc/machine-id (or /var/lib/dbus/machine-id); nothing when neither is usable.
std::optional<std::string> machine_uuid();

// The machine id itself must not leave the computer, so the key is an application-specific
// UUID derived from it (HMAC-SHA256 keyed by the id), upper-case and hyphenated. Nothing when
// the text is not 32 hex digits after trimming.
std::optional<std::string> uuid_from_machine_id(std::string_view text);

}  // namespace hardware
