// Readers of the device, sync-folder, device-channel and listing records.

#include "devices/device_wire.h"

namespace devices {

// Each reader passes its value to json::read_detailed, which works from the key and member pairs
// in the type's json_record in the header, so a new field or a change from required to optional is
// made there and not here.
std::expected<Device, json::ReadError> Device::from_value(const json::Value& v) {
  return json::read_detailed<Device>(v);
}

std::expected<SyncFolderWire, json::ReadError> SyncFolderWire::from_value(const json::Value& v) {
  return json::read_detailed<SyncFolderWire>(v);
}

std::expected<DeviceChannels, json::ReadError> DeviceChannels::from_value(const json::Value& v) {
  return json::read_detailed<DeviceChannels>(v);
}

std::expected<DeviceListResp, json::ReadError> DeviceListResp::from_value(const json::Value& v) {
  return json::read_detailed<DeviceListResp>(v);
}

std::expected<FolderListResp, json::ReadError> FolderListResp::from_value(const json::Value& v) {
  return json::read_detailed<FolderListResp>(v);
}

}  // namespace devices
