// Process-group signals and wait-status decoding.

#include "platform/process_status.h"

#include <cerrno>
#include <csignal>

namespace platform {

int signal_group(std::int32_t pgid, bool force) {
  if (pgid <= 1) {
    errno = EINVAL;
    return -1;
  }
  return ::killpg(pgid, force ? SIGKILL : SIGTERM);
}

std::optional<std::int32_t> exit_code(std::int32_t status) {
  // The low seven bits tell how the child ended: 0x0100 is exit status 1, while 9 is SIGKILL and
  // gives 137. The mask also drops the core-dump bit 0x80.
  std::int32_t sig = status & 0x7F;
  if (sig == 0) return (status >> 8) & 0xFF;
  if (sig == 0x7F) return std::nullopt;
  return 128 + sig;
}

}  // namespace platform
