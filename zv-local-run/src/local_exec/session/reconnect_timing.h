// The quick reconnect of an exec channel whose opening failed for a passing reason: whether it
// applies and how long it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace restart {

// What of a failed channel opening the decision reads.
struct OpenFailure {
  std::string_view code;                    // such as "NETWORK"
  std::optional<std::uint16_t> http_status;
  bool retry_after = false;                 // the server named a time to wait
};

// Only without a retry-after, within 180 s of the window opening (whole seconds), and for a
// network failure or an HTTP 502 or 503.
bool fast_retry(std::optional<std::uint64_t> window_elapsed_s, const OpenFailure& failure);

// 2 s plus the fraction (held within 0 to 1) in seconds.
std::chrono::milliseconds retry_delay(double fraction);

}  // namespace restart
