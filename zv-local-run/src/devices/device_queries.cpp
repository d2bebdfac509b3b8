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

// Answers questions about devices and sync folders by joining server listings with the device id
// and folder paths in the local store, which are keyed by user. Most queries therefore resolve the
// signed-in user first, then read the store or ask the server, and stop at the first failure.
// revoke also changes the store and announces it. The free functions at the end answer from the
// stored values and treat a missing user as nothing known.
constexpr std::string_view kLog = "devices";

// The position and cause of the parse failure go only to the log; the caller gets the general
// unexpected-response error.
zorvick::ZvError unreadable(std::string_view what, const json::ReadError& e) {
  logging::warn(kLog, "unreadable listing answer", {{"what", what}, {"err", e.message}, {"at", e.where}});
  return zorvick::ZvError::unexpected_response();
}

}  // namespace

Devices::Task<std::vector<DeviceRow>> Devices::list_devices(Zv zv) {
  // Holds a reference in the coroutine frame, so the object outlives the suspensions even if the
  // caller drops its own pointer.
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

// Shared by the folder queries, which choose the filter through the query string in `path`. A
// failed request keeps its own error, while an answer that does not parse becomes an unexpected
// response.
Devices::Task<std::vector<SyncFolderWire>> Devices::folders(Zv zv, std::string path) {
  auto get = zv->request(zorvick::Method::Get, std::move(path));
  auto answer = co_await std::move(get);
  if (!answer) co_return std::unexpected(DevError(std::move(answer.error())));
  auto resp = FolderListResp::from_value(*answer);
  if (!resp) co_return std::unexpected(DevError(unreadable("folders", resp.error())));
  co_return std::move(resp->folders);
}

// Looks up the local path of each folder in a single store call and returns one row per wire in
// the same order, which row() relies on. User id and wires are moved into the callback, so it owns
// what it reads.
boost::asio::awaitable<std::vector<SyncFolderRow>> Devices::rows(std::string user_id, std::vector<SyncFolderWire> wires) {
  auto reading = store_->run([user = std::move(user_id), wires = std::move(wires)](store::Store& s) {
    std::vector<SyncFolderRow> out;
    out.reserve(wires.size());
    for (const SyncFolderWire& w : wires) {
      auto got = s.get<std::string>(key_path(user, w.sync_folder_id));
      // A failed read counts the same as no stored path: the row is still listed, just without
      // one.
      out.push_back(SyncFolderRow::from_wire(w, got ? std::move(*got) : std::nullopt));
    }
    return out;
  });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<SyncFolderRow> Devices::row(std::string user_id, SyncFolderWire wire) {
  std::vector<SyncFolderWire> one;
  one.push_back(std::move(wire));
  auto reading = rows(std::move(user_id), std::move(one));
  auto out = co_await std::move(reading);
  // One wire went in, so exactly one row came out and front() is valid.
  co_return std::move(out.front());
}

Devices::Task<std::vector<SyncFolderRow>> Devices::list_sync_folders(Zv zv) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  // Never registered for this user: this computer has no folders to ask about.
  auto reading = stored_device(*user);
  auto device = co_await std::move(reading);
  if (!device) co_return std::vector<SyncFolderRow>{};
  auto listing = folders(zv, "/v1/sync/folders?device_id=" + zorvick::query_value(*device));
  auto wires = co_await std::move(listing);
  if (!wires) co_return std::unexpected(std::move(wires.error()));
  auto making = rows(*user, std::move(*wires));
  co_return co_await std::move(making);
}

// Picks the first folder in server order that belongs to the project and has a stored path. If A
// and B both match but only B has a path, B is returned. `devices` is held by reference across the
// awaits, so the caller must keep it alive until this completes.
boost::asio::awaitable<std::optional<LocalFolder>> find_local_folder(Devices& devices,
                                                                    std::vector<SyncFolderWire> folders,
                                                                    std::string project_id, std::string user_id) {
  for (const SyncFolderWire& f : folders) {
    if (f.project_id != project_id) continue;
    auto reading = devices.stored_path(user_id, f.sync_folder_id);
    if (auto path = co_await std::move(reading)) {
      co_return LocalFolder{f.sync_folder_id, std::filesystem::path(*path)};
    }
  }
  co_return std::nullopt;
}

Devices::Task<std::optional<LocalFolder>> Devices::known_folders_for_project(Zv zv, std::string project_id) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  auto reading = stored_device(*user);
  auto device = co_await std::move(reading);
  // Without a stored device there is nothing to filter the listing by, so the answer is no folder,
  // not an error.
  if (!device) co_return std::optional<LocalFolder>{};
  auto listing = folders(zv, "/v1/sync/folders?device_id=" + zorvick::query_value(*device));
  auto wires = co_await std::move(listing);
  if (!wires) co_return std::unexpected(std::move(wires.error()));
  auto finding = find_local_folder(*this, std::move(*wires), std::move(project_id), *user);
  co_return co_await std::move(finding);
}

Devices::Task<std::vector<std::filesystem::path>> Devices::folder_for_project(Zv zv, std::string project_id) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  // Filters by project instead of device, so no stored device id is needed; the paths remembered
  // here decide which folders count.
  auto listing = folders(zv, "/v1/sync/folders?project_id=" + zorvick::query_value(project_id));
  auto wires = co_await std::move(listing);
  if (!wires) co_return std::unexpected(std::move(wires.error()));
  // One hold of the store lock for the whole answer, so it reads one consistent state.
  auto reading = store_->run([&](store::Store& s) {
    std::vector<std::filesystem::path> paths;
    for (const SyncFolderWire& f : *wires) {
      // The project is compared again locally, so a folder of another project in the answer adds
      // no path.
      if (f.project_id != project_id) continue;
      auto got = s.get<std::string>(key_path(*user, f.sync_folder_id));
      // The outer test is for a failed read, the inner one for an absent value; both skip the
      // folder.
      if (got && *got) paths.emplace_back(**got);
    }
    return paths;
  });
  co_return co_await std::move(reading);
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
  // The server has already deleted the device, so an unknown user here does not turn the call into
  // a failure.
  if (!user) co_return DevResult<void>{};
  auto forgetting = store_->run([&](store::Store& s) {
    auto stored = s.get<std::string>(key_device(*user));
    // Comparing and removing inside one store call keeps another store call from replacing the id
    // in between. With "d1" stored, revoking "d2" removes nothing. The result is true only when
    // the removal itself succeeded.
    return stored && *stored && **stored == device_id && s.remove(key_device(*user)).has_value();
  });
  bool forgot = co_await std::move(forgetting);
  // Sent after the id has left the store, and not at all when another device was revoked.
  if (forgot) changed(DeviceChange{std::nullopt, device_id, DeviceChange::Reason::Revoked});
  co_return DevResult<void>{};
}

// Name and platform need no sign-in, so they are filled in regardless; without a user or a stored
// id only device_id stays empty.
boost::asio::awaitable<LocalDevice> local_device(std::shared_ptr<Devices> devices, Devices::Zv zv) {
  LocalDevice out{devices->device_name(), devices->platform(), std::nullopt};
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (user) {
    auto reading = devices->stored_device(*user);
    out.device_id = co_await std::move(reading);
  }
  co_return out;
}

// Nothing is returned both when no user is known and when none is stored for that user; callers
// cannot tell these apart.
boost::asio::awaitable<std::optional<std::string>> current_device(std::shared_ptr<Devices> devices,
                                                                  Devices::Zv zv) {
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::nullopt;
  auto reading = devices->stored_device(*user);
  co_return co_await std::move(reading);
}

// Reads the path remembered for this user, so the same folder id can give different answers for
// different users.
boost::asio::awaitable<std::optional<std::string>> stored_folder_path(std::shared_ptr<Devices> devices,
                                                                      Devices::Zv zv, std::string folder_id) {
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::nullopt;
  auto reading = devices->stored_path(*user, std::move(folder_id));
  co_return co_await std::move(reading);
}

}  // namespace devices
