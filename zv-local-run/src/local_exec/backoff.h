// The jittered reconnect and retry schedule shared by the exec channel and the exec-records
// reporter: 1, 2, 5, 10, 30 s by attempt, each times a factor from 0.5 to 1.5, at most 30 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace channel {

std::chrono::milliseconds backoff_jittered(std::uint32_t index, double scale, double r);

}  // namespace channel
