// Building request paths from outside ids: each id becomes exactly one path segment or one
// query value, so an id holding "/", "?", "#", "%" or ".." cannot change the endpoint (and so
// where the bearer token goes).
#pragma once

#include <string>
#include <string_view>

namespace zorvick {

// Percent-encodes everything but unreserved characters; "." and ".." are encoded whole.
std::string path_segment(std::string_view id);
// Percent-encodes everything but unreserved characters.
std::string query_value(std::string_view value);

}  // namespace zorvick
