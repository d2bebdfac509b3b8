// The WebSocket form of a server address.

#include "net/ws_url.h"

namespace net {

std::string ws_url(std::string_view url) {
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

}  // namespace net
