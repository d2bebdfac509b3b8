// The user agent of every HTTP request and WebSocket handshake of this program.
#pragma once

#include <string_view>
#include <utility>
#include <vector>
#include <string>

namespace net {

inline constexpr std::string_view kUserAgent = "tandrel/0.1.0+0150";

// Sets "User-Agent" in a handshake's header list to kUserAgent, replacing any value there.
void ws_user_agent(std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace net
