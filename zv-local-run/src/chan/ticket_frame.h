// The first frame on a file or exec channel: the ticket that the server handed out for it.
#pragma once

#include <string>
#include <string_view>

namespace chan {

// {"ticket":"T"} with only double quotes and backslashes escaped.
std::string ticket_frame(std::string_view ticket);

}  // namespace chan
