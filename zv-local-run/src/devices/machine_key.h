// The hardware key sent with a registration: binds this computer's machine UUID to the
// signed-in user, so one computer yields a different key per user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hardware {

// Lower-case hexadecimal SHA-256 of "{machine_uuid}:{user_id}".
std::string key(std::string_view machine_uuid, std::string_view user_id);

// hardware::machine_uuid(), looked up on first use and kept for the life of the process (also
// when there is none, so the lookup is never repeated).
const std::optional<std::string>& process_machine_uuid();

}  // namespace hardware
