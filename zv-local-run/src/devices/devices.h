// Devices: this computer as the server knows it. Holds the identity the desktop gave at start,
// keeps the server's device id per user in the store, registers on demand under one lock,
// reports every change of that id, and answers the device and sync-folder queries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/dev_error.h"
#include "devices/device_change.h"
#include "devices/device_rows.h"
#include "devices/device_wire.h"
#include "json/value.h"
#include "rt/mutex.h"

namespace store {
class SharedStore;
}
namespace zorvick {
class Zorvick;
}

namespace devices {

// Called with every change of the signed-in user's device id, on the task that made it, with
// no lock held.
using ChangeHook = std::function<void(DeviceChange)>;

// One of this computer's sync folders that has a local path here.
struct LocalFolder {
  std::string sync_folder_id;
  std::filesystem::path path;
  friend bool operator==(const LocalFolder&, const LocalFolder&) = default;
};

class Devices : public std::enable_shared_from_this<Devices> {
 public:
  using Zv = std::shared_ptr<zorvick::Zorvick>;
  template <class T>
  using Task = boost::asio::awaitable<DevResult<T>>;

  // `platform` is one of "macos", "windows", "linux"; the other texts are kept as given.
  static std::shared_ptr<Devices> create(std::shared_ptr<store::SharedStore> store, std::string client_device_id,
                                         std::string device_name, std::string platform,
                                         std::string client_version);

  const std::string& client_device_id() const { return client_device_id_; }
  const std::string& device_name() const { return device_name_; }
  const std::string& platform() const { return platform_; }
  const std::string& client_version() const { return client_version_; }

  // Replaces (and releases) any earlier hook.
  void set_on_change(ChangeHook hook);
  // Logs the change and hands it to the hook, if one is installed.
  void changed(DeviceChange change);

  static std::string key_device(std::string_view user_id);                            // "sync_device:{}"
  static std::string key_path(std::string_view user_id, std::string_view folder_id);  // "sync_folder_path:{}:{}"

  // The user's stored device id; a failed store read counts as none.
  // Both read on the blocking pool.
  boost::asio::awaitable<std::optional<std::string>> stored_device(std::string user_id);
  // The user's stored local path of a folder; a failed store read counts as none.
  boost::asio::awaitable<std::optional<std::string>> stored_path(std::string user_id, std::string folder_id);

  // Grows each time a sync folder's local path is stored or removed, so that caches of folder
  // decisions can tell they are stale.
  std::uint64_t folders_gen() const { return folders_gen_.load(); }
  void bump_folders_gen() { folders_gen_.fetch_add(1); }

  // The body of POST "/v1/devices": client_device_id, name, platform, client_version and, when
  // this computer has a machine UUID and the user id is not blank, hardware_key.
  json::Value register_body(std::string_view user_id) const;

  // This computer's device id for the signed-in user: the stored one, else a registration.
  // Concurrent callers with nothing stored cause one request.
  Task<std::string> ensure_registered(Zv zv);
  // With `force`, always registers anew (under the lock) whatever is stored.
  Task<std::string> refresh_registration(Zv zv, bool force);
  // One registration for the user and its outcome on the stored record and the hook. The
  // caller holds the lock of lock_registration().
  Task<std::string> register_locked(Zv zv, std::string user_id);
  boost::asio::awaitable<rt::Mutex::Guard> lock_registration() { return registration_lock_.lock(); }

  // GET "/v1/devices" as desktop rows, "current" on this installation's own device.
  Task<std::vector<DeviceRow>> list_devices(Zv zv);
  // This computer's sync folders (none without a stored device id, and then no request).
  Task<std::vector<SyncFolderRow>> list_sync_folders(Zv zv);
  // The first of this computer's folders of the project that has a stored local path here.
  Task<std::optional<LocalFolder>> known_folders_for_project(Zv zv, std::string project_id);
  // The stored local paths of the project's folders on any device of the user.
  Task<std::vector<std::filesystem::path>> folder_for_project(Zv zv, std::string project_id);
  // DELETE "/v1/devices/{}". When the device is this computer's own stored one, the stored id is
  // forgotten too (and reported as revoked), so nothing goes on using a revoked id.
  Task<void> revoke(Zv zv, std::string device_id);

  // POST "/v1/sync/folders" for a local folder of the project (registering this computer first
  // when needed), then remembers the folder's canonical path for the user. A path that cannot be
  // made canonical fails as a folder error before anything is sent.
  Task<SyncFolderRow> register_folder(Zv zv, std::string project_id, std::filesystem::path path,
                                      std::optional<std::string> origin);
  // DELETE "/v1/sync/folders/{}", then forgets the stored path; a refusal keeps it.
  Task<void> unregister_folder(Zv zv, std::string folder_id);
  // Adds entries to the folder's exclusions (never removes one); more than 200 together is
  // refused "TOO_MANY_EXCLUDES" without a request.
  Task<SyncFolderRow> set_user_excludes(Zv zv, std::string folder_id, std::vector<std::string> entries);
  // PATCH the folder's status to "paused", or back to "syncing" with "resume": true.
  Task<SyncFolderRow> set_folder_paused(Zv zv, std::string folder_id, bool paused);

  // Desktop rows of folders, each with the label of its stored local path, read in one trip
  // to the blocking pool.
  boost::asio::awaitable<std::vector<SyncFolderRow>> rows(std::string user_id, std::vector<SyncFolderWire> wires);
  boost::asio::awaitable<SyncFolderRow> row(std::string user_id, SyncFolderWire wire);

 private:
  Devices(std::shared_ptr<store::SharedStore> store, std::string client_device_id, std::string device_name,
          std::string platform, std::string client_version);

  Task<std::vector<SyncFolderWire>> folders(Zv zv, std::string path);

  std::shared_ptr<store::SharedStore> store_;
  std::string client_device_id_;
  std::string device_name_;
  std::string platform_;
  std::string client_version_;

  std::mutex hook_m_;
  std::shared_ptr<const ChangeHook> on_change_;
  rt::Mutex registration_lock_;
  std::atomic<std::uint64_t> folders_gen_{0};
};

// True for the refusal by which the server says this computer's device was revoked: "CONFLICT"
// with details {"reason": "device_revoked"}.
bool is_device_revoked(const zorvick::ZvError& e);

// This computer as the desktop shows it; the device id only when one is stored for the
// signed-in user. Sends nothing and never fails.
boost::asio::awaitable<LocalDevice> local_device(std::shared_ptr<Devices> devices, Devices::Zv zv);
// The stored device id of the signed-in user; none on any failure. Never registers.
boost::asio::awaitable<std::optional<std::string>> current_device(std::shared_ptr<Devices> devices,
                                                                  Devices::Zv zv);
// The stored local path of one folder for the signed-in user; none on any failure.
boost::asio::awaitable<std::optional<std::string>> stored_folder_path(std::shared_ptr<Devices> devices,
                                                                      Devices::Zv zv, std::string folder_id);

// The first folder of the project, in the given order, with a stored local path for the user.
boost::asio::awaitable<std::optional<LocalFolder>> find_local_folder(Devices& devices,
                                                                    std::vector<SyncFolderWire> folders,
                                                                    std::string project_id, std::string user_id);

}  // namespace devices
