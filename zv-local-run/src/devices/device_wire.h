// The server's records of this computer's registration, its sync folders and its device links,
// and the one-key answers of the device and folder listings. All are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devices {

// One registered device. Times are kept as the server's texts.
struct Device {
  std::string device_id;
  std::string client_device_id;
  std::string name;
  std::string platform;
  std::optional<std::string> client_version;
  std::string status;
  std::optional<std::string> last_seen_at;
  std::string created_at;
};

// One sync folder. "user_excludes" is never absent: an empty list when the server leaves it out.
struct SyncFolderWire {
  std::string sync_folder_id;
  std::string device_id;
  std::string project_id;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::uint32_t> open_conflicts;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> pause_reason;
  std::optional<std::string> display_name;
  std::vector<std::string> user_excludes;
};

// The link addresses handed out for the device multiplexer; every key may be absent.
struct DeviceChannels {
  std::optional<std::string> interactive_url;
  std::optional<std::string> bulk_url;
  std::optional<std::uint64_t> recheck_ms;
  std::optional<bool> session_changes;
};

// GET "/v1/devices": {"devices": [...]}.
struct DeviceListResp {
  std::vector<Device> devices;
};

// GET "/v1/sync/folders?device_id=…" and "?project_id=…": {"folders": [...]}.
struct FolderListResp {
  std::vector<SyncFolderWire> folders;
};

}  // namespace devices
