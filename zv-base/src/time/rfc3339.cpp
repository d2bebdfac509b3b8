// Formats RFC 3339 UTC texts with a proleptic Gregorian calendar computed by hand, so that
// neither the process's time zone nor the C library's time_t range is involved.

#include "time/rfc3339.h"

#include <fmt/format.h>

namespace timefmt {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z in milliseconds since the epoch.
constexpr std::int64_t kMinMs = -62'167'219'200'000;
constexpr std::int64_t kMaxMs = 253'402'300'799'999;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a civil date (Howard Hinnant's days-to-civil algorithm).
Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string format(std::int64_t unix_ms, bool with_millis) {
  if (unix_ms < kMinMs) unix_ms = kMinMs;
  if (unix_ms > kMaxMs) unix_ms = kMaxMs;
  std::int64_t days = unix_ms / kMsPerDay;
  std::int64_t in_day = unix_ms % kMsPerDay;
  if (in_day < 0) {
    in_day += kMsPerDay;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  const auto ms = static_cast<unsigned>(in_day % 1000);
  const auto secs = static_cast<unsigned>(in_day / 1000);
  const unsigned h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (with_millis) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, h, m,
                       s, ms);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, h, m, s);
}

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string rfc3339_seconds(std::int64_t unix_ms) { return format(unix_ms, false); }
std::string rfc3339_millis(std::int64_t unix_ms) { return format(unix_ms, true); }

std::string rfc3339_seconds(std::chrono::system_clock::time_point t) {
  return rfc3339_seconds(to_ms(t));
}
std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  return rfc3339_millis(to_ms(t));
}

}  // namespace timefmt
