// The quick reconnect after a passing server failure: when it applies and how long it waits.
#pragma once

#include <chrono>
#include <optional>

namespace channel {
struct OpenError;
}

namespace restart {

// True only without a server wait, inside a window younger than 180 s, after a NETWORK
// failure or a 502/503 answer.
bool fast_retry(std::optional<std::chrono::milliseconds> window_age, const channel::OpenError* error,
                bool has_wait);

// 2 s plus the fraction (held to 0..1) in seconds.
std::chrono::milliseconds retry_delay(double fraction);

}  // namespace restart
