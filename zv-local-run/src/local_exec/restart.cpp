// The quick-reconnect rule of an exec channel whose open failed while the server restarts.

#include "local_exec/restart.h"

#include <algorithm>

#include "local_exec/channel/remote.h"

namespace restart {

bool fast_retry(std::optional<std::chrono::milliseconds> window_age, const channel::OpenError* error, bool has_wait) {
  if (has_wait || !window_age || *window_age >= std::chrono::seconds(180) || !error) return false;
  return error->code == "NETWORK" || error->status == 502 || error->status == 503;
}

std::chrono::milliseconds retry_delay(double fraction) {
  return std::chrono::milliseconds(2'000 + static_cast<std::int64_t>(std::clamp(fraction, 0.0, 1.0) * 1'000.0));
}

}  // namespace restart
