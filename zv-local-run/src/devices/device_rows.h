// Devices and sync folders as the desktop lists them (camelCase keys, every key written, absent
// texts as null), and how each row is made from the server's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_wire.h"
#include "json/value.h"

namespace devices {

struct DeviceRow {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string status;
  std::optional<std::string> last_seen_at;
  bool current = false;  // this computer's own registration

  // "current" compares the server's client device id with ours byte for byte.
  static DeviceRow from_device(const Device& device, std::string_view own_client_device_id);

  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<DeviceRow>& list);
};

struct LocalDevice {
  std::string name;
  std::string platform;
  std::optional<std::string> device_id;  // null until a device record is stored for the user

  json::Value serialize() const;
};

struct SyncFolderRow {
  std::string sync_folder_id;
  std::string device_id;
  std::string project_id;
  std::string status;
  std::optional<std::string> error;
  std::uint32_t open_conflicts = 0;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> local_label;
  std::optional<std::string> pause_reason;
  std::optional<std::string> display_name;
  std::vector<std::string> user_excludes;

  // Copies every server value; "localLabel" is the label of the stored local path, null when
  // no path is stored.
  static SyncFolderRow from_wire(const SyncFolderWire& wire,
                                 const std::optional<std::string>& local_path);

  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<SyncFolderRow>& list);
};

}  // namespace devices
