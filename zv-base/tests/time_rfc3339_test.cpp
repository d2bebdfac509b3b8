// RFC 3339 texts of view times: calendar edges, rounding before the epoch and the clamped range.

#include "time/rfc3339.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace {

struct Case {
  std::int64_t ms;
  const char* seconds;
  const char* millis;
};

TEST(Rfc3339, FormatsBothForms) {
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {1'769'850'900'250, "2026-01-31T09:15:00Z", "2026-01-31T09:15:00.250Z"},
      // Leap day of a year divisible by 400, and the day after it.
      {951'782'400'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {951'868'799'999, "2000-02-29T23:59:59Z", "2000-02-29T23:59:59.999Z"},
      // 2100 is not a leap year: 28 February is followed by 1 March.
      {4'107'542'400'000, "2100-03-01T00:00:00Z", "2100-03-01T00:00:00.000Z"},
      // Before the epoch the time rounds toward the past, never toward zero.
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {-1'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z"},
      {-86'400'001, "1969-12-30T23:59:59Z", "1969-12-30T23:59:59.999Z"},
      // The four-digit years hold the whole range; beyond it the text is clamped.
      {-62'167'219'200'000, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::min(), "0000-01-01T00:00:00Z",
       "0000-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timefmt::rfc3339_seconds(c.ms), c.seconds) << c.ms;
    EXPECT_EQ(timefmt::rfc3339_millis(c.ms), c.millis) << c.ms;
    // Both forms read back; the seconds form to the whole second toward the past.
    std::int64_t clamped = std::clamp<std::int64_t>(c.ms, -62'167'219'200'000, 253'402'300'799'999);
    EXPECT_EQ(timefmt::parse_rfc3339_ms(c.millis), clamped) << c.millis;
    EXPECT_EQ(timefmt::parse_rfc3339_ms(c.seconds), clamped - ((clamped % 1000) + 1000) % 1000) << c.seconds;
  }
}

TEST(Rfc3339, ReadsOnlyItsOwnForms) {
  for (const char* bad : {"2026-01-31T09:15:00", "2026-01-31T09:15:00+00:00", "2026-01-31 09:15:00Z",
                          "2026-02-30T00:00:00Z", "2100-02-29T00:00:00Z", "2026-01-31T24:00:00Z",
                          "2026-01-31T09:15:00.25Z", "", "x"}) {
    EXPECT_EQ(timefmt::parse_rfc3339_ms(bad), std::nullopt) << bad;
  }
}

TEST(Rfc3339, TimePointDropsSubMillisecondPart) {
  using namespace std::chrono;
  const system_clock::time_point t{duration_cast<system_clock::duration>(
      milliseconds{1'769'850'900'250} + microseconds{999})};
  EXPECT_EQ(timefmt::rfc3339_millis(t), "2026-01-31T09:15:00.250Z");
  EXPECT_EQ(timefmt::rfc3339_seconds(t), "2026-01-31T09:15:00Z");
}

}  // namespace
