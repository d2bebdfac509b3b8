// RFC 3339 UTC time texts that views carry: whole seconds ("2026-01-31T09:15:00Z") or
// milliseconds ("2026-01-31T09:15:00.250Z"), made from milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timefmt {

// Both forms round toward the past (a time 1 ms before the epoch is 1969-12-31T23:59:59.999Z)
// and clamp to the years 0000 to 9999, the only years the four-digit form can hold, so the
// text always reads back as RFC 3339.
std::string rfc3339_seconds(std::int64_t unix_ms);
std::string rfc3339_millis(std::int64_t unix_ms);

std::string rfc3339_seconds(std::chrono::system_clock::time_point t);
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// Reads back either form ("Z" only, no offsets); nothing for any other text.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace timefmt
