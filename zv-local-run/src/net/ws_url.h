// The WebSocket form of a server address, as every channel and link opens it.
#pragma once

#include <string>
#include <string_view>

namespace net {

// "https://" becomes "wss://", "http://" becomes "ws://"; anything else is returned as it is.
std::string ws_url(std::string_view url);

}  // namespace net
