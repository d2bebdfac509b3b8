// Formats RFC 3339 UTC texts with a proleptic Gregorian calendar computed by hand, so that
// neither the process's time zone nor the C library's time_t range is involved.

#include "time/rfc3339.h"

#include <fmt/format.h>

namespace timefmt {
namespace {

// Converts between millisecond counts and fixed-width UTC text. Formatting splits the clamped
// count into a day number and a time within that day, then turns the day number into a date.
// Parsing checks every field and separator before running the inverse day arithmetic. The
// functions share only constants, so calls need no particular order.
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
  // Counts days from 0000-03-01 instead. With years starting in March, the leap day comes last and
  // shifts no later month.
  z += 719'468;
  // Division truncates toward zero, so negative days are biased to round down: -1 gives era -1 and
  // doe 146096, never a negative doe. January and February of year 0 take this path.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Removes the leap days before dividing by 365. For 1970-01-01, doe is 135080, yoe 369, doy 306
  // and mp 10, which yields January 1 of 369 + 1600 + 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// A civil date to days since 1970-01-01 (the inverse of the above).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

std::string format(std::int64_t unix_ms, bool with_millis) {
  if (unix_ms < kMinMs) unix_ms = kMinMs;
  if (unix_ms > kMaxMs) unix_ms = kMaxMs;
  std::int64_t days = unix_ms / kMsPerDay;
  std::int64_t in_day = unix_ms % kMsPerDay;
  // The remainder takes the sign of the dividend: -1 ms gives day 0 and -1, corrected here to day
  // -1 and 86399999, the last millisecond of 1969.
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
  // A plain duration cast would truncate toward zero and move times before the epoch forward;
  // floor takes -0.5 ms to -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The number of `n` digits at `pos`, or nothing.
std::optional<unsigned> digits(std::string_view t, std::size_t pos, std::size_t n) {
  if (pos + n > t.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view t) {
  // Only these two lengths pass, which keeps every fixed index below within the text.
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  auto h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t.back() != 'Z') {
    return std::nullopt;
  }
  unsigned ms = 0;
  if (t.size() == 24) {
    auto f = digits(t, 20, 3);
    if (t[19] != '.' || !f) return std::nullopt;
    ms = *f;
  }
  // February allows 29 here; the leap-year test below rejects it for years such as 1900 but not
  // 2000.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. Second 60 is refused, so leap seconds do not
  // parse.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
  const std::int64_t days = days_from_civil(*y, *mo, *d);
  return days * kMsPerDay + (static_cast<std::int64_t>(*h) * 3600 + *mi * 60 + *s) * 1000 + ms;
}

std::string rfc3339_seconds(std::int64_t unix_ms) { return format(unix_ms, false); }
std::string rfc3339_millis(std::int64_t unix_ms) { return format(unix_ms, true); }

std::string rfc3339_seconds(std::chrono::system_clock::time_point t) {
  return rfc3339_seconds(to_ms(t));
}
std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  return rfc3339_millis(to_ms(t));
}

}  // namespace timefmt
