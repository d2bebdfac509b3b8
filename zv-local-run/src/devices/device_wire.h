// The server's records of this computer's registration, its sync folders and its device links,
// and the one-key answers of the device and folder listings. All are only read; readers report
// the key path of a refusal ("devices[2].name") so a caller can log which element failed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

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

  static std::expected<Device, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<Device>) {
    return json::record("Device", json::required("device_id", &Device::device_id),
                        json::required("client_device_id", &Device::client_device_id),
                        json::required("name", &Device::name),
                        json::required("platform", &Device::platform),
                        json::optional("client_version", &Device::client_version),
                        json::required("status", &Device::status),
                        json::optional("last_seen_at", &Device::last_seen_at),
                        json::required("created_at", &Device::created_at));
  }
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

  static std::expected<SyncFolderWire, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<SyncFolderWire>) {
    using S = SyncFolderWire;
    return json::record("SyncFolderWire", json::required("sync_folder_id", &S::sync_folder_id),
                        json::required("device_id", &S::device_id),
                        json::required("project_id", &S::project_id),
                        json::required("status", &S::status), json::optional("error", &S::error),
                        json::optional("open_conflicts", &S::open_conflicts),
                        json::optional("last_synced_at", &S::last_synced_at),
                        json::optional("pause_reason", &S::pause_reason),
                        json::optional("display_name", &S::display_name),
                        json::defaulted("user_excludes", &S::user_excludes));
  }
};

// The link addresses handed out for the device multiplexer; every key may be absent.
struct DeviceChannels {
  std::optional<std::string> interactive_url;
  std::optional<std::string> bulk_url;
  std::optional<std::uint64_t> recheck_ms;
  std::optional<bool> session_changes;

  static std::expected<DeviceChannels, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<DeviceChannels>) {
    using C = DeviceChannels;
    return json::record("DeviceChannels", json::optional("interactive_url", &C::interactive_url),
                        json::optional("bulk_url", &C::bulk_url),
                        json::optional("recheck_ms", &C::recheck_ms),
                        json::optional("session_changes", &C::session_changes));
  }
};

// GET "/v1/devices": {"devices": [...]}. One element that does not read refuses the answer.
struct DeviceListResp {
  std::vector<Device> devices;

  static std::expected<DeviceListResp, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<DeviceListResp>) {
    return json::record("Resp", json::required("devices", &DeviceListResp::devices));
  }
};

// GET "/v1/sync/folders?device_id=…" and "?project_id=…": {"folders": [...]}.
struct FolderListResp {
  std::vector<SyncFolderWire> folders;

  static std::expected<FolderListResp, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<FolderListResp>) {
    return json::record("Resp", json::required("folders", &FolderListResp::folders));
  }
};

}  // namespace devices
