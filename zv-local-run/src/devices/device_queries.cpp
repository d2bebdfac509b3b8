// The device and sync-folder queries of the registry: server listings joined with the local
// paths this computer remembers per user.

#include "devices/devices.h"
#include "devices/signed_in_user.h"
#include "logging/log.h"
#include "store/store.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace devices {

namespace {

constexpr std::string_view kLog = "devices";

zorvick::ZvError unreadable(std::string_view what, const json::ReadError& e) {
  logging::warn(kLog, "unreadable listing answer", {{"what", what}, {"err", e.message}, {"at", e.where}});
  return zorvick::ZvError::unexpected_response();
}

}  // namespace

Devices::Task<std::vector<DeviceRow>> Devices::list_devices(Zv zv) {
  auto self = shared_from_this();
  auto get = zv->request(zorvick::Method::Get, std::string("/v1/devices"));
  auto answer = co_await std::move(get);
  if (!answer) co_return std::unexpected(DevError(std::move(answer.error())));
  auto resp = DeviceListResp::from_value(*answer);
  if (!resp) co_return std::unexpected(DevError(unreadable("devices", resp.error())));
  std::vector<DeviceRow> rows;
  rows.reserve(resp->devices.size());
  for (const Device& d : resp->devices) rows.push_back(DeviceRow::from_device(d, client_device_id_));
  co_return rows;
}

Devices::Task<std::vector<SyncFolderWire>> Devices::folders(Zv zv, std::string path) {
  auto get = zv->request(zorvick::Method::Get, std::move(path));
  auto answer = co_await std::move(get);
  if (!answer) co_return std::unexpected(DevError(std::move(answer.error())));
  auto resp = FolderListResp::from_value(*answer);
  if (!resp) co_return std::unexpected(DevError(unreadable("folders", resp.error())));
  co_return std::move(resp->folders);
}

SyncFolderRow Devices::row(std::string_view user_id, const SyncFolderWire& wire) {
  return SyncFolderRow::from_wire(wire, stored_path(user_id, wire.sync_folder_id));
}

Devices::Task<std::vector<SyncFolderRow>> Devices::list_sync_folders(Zv zv) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  // Never registered for this user: this computer has no folders to ask about.
  auto device = stored_device(*user);
  if (!device) co_return std::vector<SyncFolderRow>{};
  auto listing = folders(zv, "/v1/sync/folders?device_id=" + zorvick::query_value(*device));
  auto wires = co_await std::move(listing);
  if (!wires) co_return std::unexpected(std::move(wires.error()));
  std::vector<SyncFolderRow> rows;
  rows.reserve(wires->size());
  for (const SyncFolderWire& w : *wires) rows.push_back(row(*user, w));
  co_return rows;
}

std::optional<LocalFolder> find_local_folder(Devices& devices, const std::vector<SyncFolderWire>& folders,
                                             std::string_view project_id, std::string_view user_id) {
  for (const SyncFolderWire& f : folders) {
    if (f.project_id != project_id) continue;
    if (auto path = devices.stored_path(user_id, f.sync_folder_id)) {
      return LocalFolder{f.sync_folder_id, std::filesystem::path(*path)};
    }
  }
  return std::nullopt;
}

Devices::Task<std::optional<LocalFolder>> Devices::known_folders_for_project(Zv zv, std::string project_id) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  auto device = stored_device(*user);
  if (!device) co_return std::optional<LocalFolder>{};
  auto listing = folders(zv, "/v1/sync/folders?device_id=" + zorvick::query_value(*device));
  auto wires = co_await std::move(listing);
  if (!wires) co_return std::unexpected(std::move(wires.error()));
  co_return find_local_folder(*this, *wires, project_id, *user);
}

Devices::Task<std::vector<std::filesystem::path>> Devices::folder_for_project(Zv zv, std::string project_id) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  auto listing = folders(zv, "/v1/sync/folders?project_id=" + zorvick::query_value(project_id));
  auto wires = co_await std::move(listing);
  if (!wires) co_return std::unexpected(std::move(wires.error()));
  std::vector<std::filesystem::path> paths;
  // One hold of the store lock for the whole answer, so it reads one consistent state.
  auto s = store_->lock();
  for (const SyncFolderWire& f : *wires) {
    if (f.project_id != project_id) continue;
    auto got = s->get<std::string>(key_path(*user, f.sync_folder_id));
    if (got && *got) paths.emplace_back(**got);
  }
  co_return paths;
}

Devices::Task<void> Devices::revoke(Zv zv, std::string device_id) {
  auto self = shared_from_this();
  auto del = zv->request(zorvick::Method::Delete, "/v1/devices/" + zorvick::path_segment(device_id));
  auto answer = co_await std::move(del);
  if (!answer) co_return std::unexpected(DevError(std::move(answer.error())));

  // The server no longer knows this id: when it was this computer's own, forget it, or every
  // caller of ensure_registered would go on using a revoked device.
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return DevResult<void>{};
  bool forgot = false;
  {
    auto s = store_->lock();
    auto stored = s->get<std::string>(key_device(*user));
    if (stored && *stored && **stored == device_id) forgot = s->remove(key_device(*user)).has_value();
  }
  if (forgot) changed(DeviceChange{std::nullopt, device_id, DeviceChange::Reason::Revoked});
  co_return DevResult<void>{};
}

boost::asio::awaitable<LocalDevice> local_device(std::shared_ptr<Devices> devices, Devices::Zv zv) {
  LocalDevice out{devices->device_name(), devices->platform(), std::nullopt};
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (user) out.device_id = devices->stored_device(*user);
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> current_device(std::shared_ptr<Devices> devices,
                                                                  Devices::Zv zv) {
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::nullopt;
  co_return devices->stored_device(*user);
}

boost::asio::awaitable<std::optional<std::string>> stored_folder_path(std::shared_ptr<Devices> devices,
                                                                      Devices::Zv zv, std::string folder_id) {
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::nullopt;
  co_return devices->stored_path(*user, folder_id);
}

}  // namespace devices
