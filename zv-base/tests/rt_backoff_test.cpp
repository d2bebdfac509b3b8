// The jittered back-off schedule of every reconnecting task.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "rt/backoff.h"

namespace {

using std::chrono::milliseconds;

TEST(RtBackoff, HalfToOneAndAHalfOfEachStepCappedThenScaled) {
  // Half to one and a half of 1, 2, 5, 10, 30 s, capped at 30 s; the scale applies last.
  const std::int64_t lo[] = {500, 1000, 2500, 5000, 15000, 15000};
  const std::int64_t hi[] = {1500, 3000, 7500, 15000, 30000, 30000};
  for (std::uint32_t a = 0; a < 6; ++a) {
    EXPECT_EQ(rt::backoff_jittered(a, 1.0, 0.0).count(), lo[a]);
    EXPECT_EQ(rt::backoff_jittered(a, 1.0, 1.0).count(), hi[a]);
    EXPECT_EQ(rt::backoff_jittered(a, 0.5, 1.0).count(), hi[a] / 2);
  }
  EXPECT_EQ(rt::backoff_jittered(4, 1.0, 0.9), milliseconds(30'000));  // 42 s held to 30 s
  EXPECT_EQ(rt::backoff_jittered(8, 0.5, 0.5), milliseconds(15'000));
  EXPECT_EQ(rt::backoff_jittered(2, 1.0, 7.0), milliseconds(7'500));  // r held to [0, 1]
  EXPECT_EQ(rt::backoff_jittered(0, 1.0, -3.0), milliseconds(500));
}

}  // namespace
