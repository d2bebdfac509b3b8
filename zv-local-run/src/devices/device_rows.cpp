// Making and writing the device and sync-folder rows.

#include "devices/device_rows.h"

#include "devices/path_label.h"

namespace devices {
namespace {

using json::or_null;

}  // namespace

// Turns device and sync-folder records into the rows the desktop shows, and those rows into JSON.
// The makers copy fields from a server record and add what only this computer knows: whether the
// device is its own, and a label for a folder's local path. The serializers then write a row
// alone, and the list functions hand whole vectors to json::list_of.
DeviceRow DeviceRow::from_device(const Device& device, std::string_view own_client_device_id) {
  return DeviceRow{
      .device_id = device.device_id,
      .name = device.name,
      .platform = device.platform,
      .status = device.status,
      .last_seen_at = device.last_seen_at,
      .current = device.client_device_id == own_client_device_id,
  };
}

json::Value DeviceRow::serialize() const {
  json::Object o;
  // The reserved size equals the number of keys pushed below, so a new key should raise it too.
  o.reserve(6);
  o.push_back("deviceId", device_id);
  o.push_back("name", name);
  o.push_back("platform", platform);
  o.push_back("status", status);
  o.push_back("lastSeenAt", or_null(last_seen_at));
  o.push_back("current", current);
  return o;
}

json::Value DeviceRow::list_to_value(const std::vector<DeviceRow>& list) {
  return json::list_of(list);
}

json::Value LocalDevice::serialize() const {
  json::Object o;
  o.reserve(3);
  o.push_back("name", name);
  o.push_back("platform", platform);
  o.push_back("deviceId", or_null(device_id));
  return o;
}

// The row carries only the label that path_label makes, not the local path itself. A record
// without open_conflicts becomes 0, so the desktop cannot tell a count the server left out from a
// real zero.
SyncFolderRow SyncFolderRow::from_wire(const SyncFolderWire& wire,
                                       const std::optional<std::string>& local_path) {
  return SyncFolderRow{
      .sync_folder_id = wire.sync_folder_id,
      .device_id = wire.device_id,
      .project_id = wire.project_id,
      .status = wire.status,
      .error = wire.error,
      .open_conflicts = wire.open_conflicts.value_or(0),
      .last_synced_at = wire.last_synced_at,
      .local_label = local_path ? std::optional<std::string>(path_label(*local_path))
                                : std::nullopt,
      .pause_reason = wire.pause_reason,
      .display_name = wire.display_name,
      .user_excludes = wire.user_excludes,
  };
}

json::Value SyncFolderRow::serialize() const {
  json::Object o;
  o.reserve(11);
  o.push_back("syncFolderId", sync_folder_id);
  o.push_back("deviceId", device_id);
  o.push_back("projectId", project_id);
  o.push_back("status", status);
  o.push_back("error", or_null(error));
  o.push_back("openConflicts", open_conflicts);
  o.push_back("lastSyncedAt", or_null(last_synced_at));
  o.push_back("localLabel", or_null(local_label));
  o.push_back("pauseReason", or_null(pause_reason));
  o.push_back("displayName", or_null(display_name));
  // An empty exclusion list is written as an empty array, not as null like the optional texts.
  o.push_back("userExcludes", json::Array(user_excludes.begin(), user_excludes.end()));
  return o;
}

json::Value SyncFolderRow::list_to_value(const std::vector<SyncFolderRow>& list) {
  return json::list_of(list);
}

}  // namespace devices
