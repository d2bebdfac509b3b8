// The device multiplexer's way to the server: link addresses through the server client for
// this computer's registered device, and the current access token.
#pragma once

#include <memory>

#include "device_mux/device_mux.h"

namespace zorvick {
class Zorvick;
}
namespace devices {
class Devices;
}

namespace device_mux {

class ZvDeviceMuxRemote final : public DeviceMuxRemote {
 public:
  ZvDeviceMuxRemote(std::shared_ptr<zorvick::Zorvick> zv, std::shared_ptr<devices::Devices> devices)
      : zv_(std::move(zv)), devices_(std::move(devices)) {}

  boost::asio::awaitable<std::expected<devices::DeviceChannels, std::string>> channels() override;
  boost::asio::awaitable<std::optional<std::string>> token() override;

 private:
  std::shared_ptr<zorvick::Zorvick> zv_;
  std::shared_ptr<devices::Devices> devices_;
};

}  // namespace device_mux
