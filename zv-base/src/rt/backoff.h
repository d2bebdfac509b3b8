// The jittered reconnect and retry schedule of every reconnecting task: 1, 2, 5, 10, 30 s by
// attempt, each times a factor from 0.5 to 1.5, at most 30 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace rt {

// `index` counts from 0 (the first wait is about 1 s) and stays at 30 s from 4 on; `r` in [0, 1]
// (held to it) picks the factor 0.5 + r; `scale` applies last, so tests can shorten the waits.
std::chrono::milliseconds backoff_jittered(std::uint32_t index, double scale, double r);

// `base` times the factor 0.5 + r, `r` held to [0, 1]: a schedule of its own, jittered alike.
std::chrono::milliseconds jittered(std::chrono::milliseconds base, double r);

}  // namespace rt
