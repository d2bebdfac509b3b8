// The link addresses: the server's answer read into DeviceChannels and the gateway test that decides whether a channel rides on a device link.

#include <fmt/format.h>

#include "device_mux/device_mux.h"

namespace device_mux {

bool is_gateway_url(std::string_view url) {
  std::string_view path = url;
  if (auto p = url.find("://"); p != std::string_view::npos) {
    auto rest = url.substr(p + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    path = rest.substr(slash);
  }
  return path.size() >= 4 && path.substr(0, 4) == "/gw/";
}

std::expected<devices::DeviceChannels, std::string> parse_channels(std::uint16_t status, const json::Value& body) {
  if (status == 404) return devices::DeviceChannels{};
  if (status >= 200 && status <= 299) {
    auto r = devices::DeviceChannels::from_value(body);
    if (!r) return devices::DeviceChannels{};
    return std::move(*r);
  }
  return std::unexpected(fmt::format("status {}", status));
}

}  // namespace device_mux
