// Signals to a child's process group and the exit code of a wait status.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Sends SIGKILL (force) or SIGTERM to the process group; 0 on success, -1 on failure. A group
// id of 1 or less is refused with -1 and nothing is sent: killpg(0) would hit our own group
// and killpg(1) init's.
int signal_group(std::int32_t pgid, bool force);

// The exit code of a raw wait status: the exit status, 128 + n for a child ended by signal n,
// nothing for a stopped child.
std::optional<std::int32_t> exit_code(std::int32_t status);

}  // namespace platform
