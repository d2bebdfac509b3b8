// The jittered back-off schedule.

#include "rt/backoff.h"

#include <algorithm>
#include <array>

namespace rt {

// Turns an attempt number, or a given base, into a jittered wait cut to whole milliseconds.
std::chrono::milliseconds backoff_jittered(std::uint32_t index, double scale, double r) {
  static constexpr std::array<double, 5> kBaseMs{1000, 2000, 5000, 10000, 30000};
  double ms = kBaseMs[std::min<std::uint32_t>(index, 4)] * (std::clamp(r, 0.0, 1.0) + 0.5);
  // Index 4 with r = 1 gives 45000, capped to 30000; a scale of 0.01 then makes it 300 ms.
  ms = std::min(ms, 30000.0) * scale;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds jittered(std::chrono::milliseconds base, double r) {
  const double ms = static_cast<double>(base.count()) * (std::clamp(r, 0.0, 1.0) + 0.5);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace rt
