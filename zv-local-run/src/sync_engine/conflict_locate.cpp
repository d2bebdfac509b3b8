// The conflict lookup across this computer's folders and then the user's other folders.

#include "sync_engine/conflict_locate.h"

#include "conflict/project_path.h"
#include "devices/conflicts.h"
#include "json/members.h"
#include "zorvick/client.h"

namespace conflicts {

namespace asio = boost::asio;

namespace {


}  // namespace

// Searches the server's conflict lists one folder at a time and stops at the first match. The
// folders from list_sync_folders go first, and a match there comes back as a LocatedConflict with
// its local root. Only when none matches is the full folder list fetched, and a match there comes
// back as an OtherDevice error, since the conflict has no path here. The two finders are plain
// linear scans; this one hands back a copy, so the result outlives the list.
std::optional<json::Value> find_json_by_id(const std::vector<json::Value>& list, std::string_view id) {
  for (const json::Value& v : list) {
    const std::string* c = json::string_member(v, "conflict_id");
    if (c && *c == id) return v;
  }
  return std::nullopt;
}

// The result points into `list`, so it holds only while that vector lives unchanged; null means no
// row matched.
const devices::DeviceRow* find_record(const std::vector<devices::DeviceRow>& list, std::string_view device_id) {
  for (const auto& d : list) {
    if (d.device_id == device_id) return &d;
  }
  return nullptr;
}

asio::awaitable<std::expected<LocatedConflict, ConflictError>> locate(std::shared_ptr<devices::Devices> devices,
                                                                     std::shared_ptr<zorvick::Zorvick> zv,
                                                                     std::string conflict_id) {
  auto listing = devices->list_sync_folders(zv);
  auto folders = co_await std::move(listing);
  if (!folders) co_return std::unexpected(ConflictError(folders.error()));
  for (const auto& folder : *folders) {
    auto conflicts_of = list_remote(zv, folder.sync_folder_id, std::nullopt);
    auto listed = co_await std::move(conflicts_of);
    // One failed listing ends the whole search, so a conflict in an unread folder is not reported
    // as missing.
    if (!listed) co_return std::unexpected(ConflictError(listed.error()));
    auto hit = find_json_by_id(*listed, conflict_id);
    if (!hit) continue;
    // The local path is looked up only after a match, so an unrelated folder without one does not
    // fail the search.
    auto looking = devices::stored_folder_path(devices, zv, folder.sync_folder_id);
    auto root = co_await std::move(looking);
    if (!root) co_return std::unexpected(ConflictError(ConflictError::FolderNotAuthorized{}));
    LocatedConflict found;
    found.sync_folder_id = folder.sync_folder_id;
    found.root = *root;
    found.path = json::string_or(*hit, "path");
    found.copy_path = json::string_or(*hit, "copy_path");
    found.copy_side = json::string_or(*hit, "copy_side", "cloud");
    // Moved last, because the fields above are read out of `*hit`.
    found.record = std::move(*hit);
    // Both paths come from the server and are checked before a caller can join them to the root. A
    // refusal ends the search here, without trying other devices.
    if (!conflict::validate_project_path(found.path) || !conflict::validate_project_path(found.copy_path)) {
      co_return std::unexpected(ConflictError(ConflictError::NotFound{}));
    }
    co_return found;
  }

  auto current = devices::current_device(devices, zv);
  std::optional<std::string> own = co_await std::move(current);
  auto all_folders = zv->request(zorvick::Method::Get, "/v1/sync/folders");
  auto all = co_await std::move(all_folders);
  if (!all) co_return std::unexpected(ConflictError(devices::DevError(all.error())));
  const json::Value* list = all->find("folders");
  if (list && list->is_array()) {
    for (const json::Value& f : list->as_array()) {
      const std::string* id = json::string_member(f, "sync_folder_id");
      const std::string* device = json::string_member(f, "device_id");
      if (!id || !device) continue;
      // With the current device unknown, no folder is skipped here.
      if (own && *device == *own) continue;
      auto conflicts_of = list_remote(zv, *id, std::nullopt);
      auto listed = co_await std::move(conflicts_of);
      if (!listed) co_return std::unexpected(ConflictError(listed.error()));
      if (!find_json_by_id(*listed, conflict_id)) continue;
      ConflictError::OtherDevice other{*device, std::nullopt};
      auto listing_devices = devices->list_devices(zv);
      auto rows = co_await std::move(listing_devices);
      // The name is optional: if the device listing fails, the error still carries the device id.
      if (rows) {
        if (const auto* d = find_record(*rows, other.device_id)) other.device_name = d->name;
      }
      co_return std::unexpected(ConflictError(std::move(other)));
    }
  }
  co_return std::unexpected(ConflictError(ConflictError::NotFound{}));
}

}  // namespace conflicts
