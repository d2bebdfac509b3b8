// Quick reconnect decision and delay.

#include "local_exec/session/reconnect_timing.h"

#include <algorithm>
#include <cmath>

namespace restart {

// Decides whether a failed opening earns a quick retry and how long that waits; an unknown elapsed
// time refuses it, and 179 s still passes while 180 s does not.
bool fast_retry(std::optional<std::uint64_t> window_elapsed_s, const OpenFailure& failure) {
  if (failure.retry_after) return false;
  if (!window_elapsed_s || *window_elapsed_s >= 180) return false;
  return failure.code == "NETWORK" || failure.http_status == 502 || failure.http_status == 503;
}

std::chrono::milliseconds retry_delay(double fraction) {
  // NaN is tested apart because clamp would let it through. A fraction of 0.25 gives 2250 ms.
  double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return std::chrono::milliseconds(2000 + static_cast<std::int64_t>(std::llround(f * 1000.0)));
}

}  // namespace restart
