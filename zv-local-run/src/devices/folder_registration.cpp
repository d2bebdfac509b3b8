// Registering, unregistering, excluding within and pausing this computer's sync folders.

#include <fmt/format.h>

#include "devices/devices.h"
#include "devices/folder_names.h"
#include "devices/signed_in_user.h"
#include "logging/log.h"
#include "path_hash/path_hash.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace devices {

namespace {

// Carries out the changes to sync folders: register, unregister, exclude, pause and resume. Each
// operation finds the signed-in user, sends its request and returns early on the first error.
// Stored local paths change only after the server has accepted, and bump_folders_gen follows each
// such change. Operations that return a folder pass the answer through read_folder and then row,
// so the desktop sees the server's values joined with the local label. Excluding and pausing share
// patch_folder and leave the stored paths alone.
constexpr std::string_view kLog = "devices";
constexpr std::size_t kMaxExcludes = 200;

std::string folder_path(std::string_view folder_id) { return "/v1/sync/folders/" + zorvick::path_segment(folder_id); }

Devices::Task<SyncFolderWire> read_folder(std::expected<json::Value, zorvick::ZvError> answer) {
  if (!answer) co_return std::unexpected(DevError(std::move(answer.error())));
  auto wire = SyncFolderWire::from_value(*answer);
  // The caller learns only that the answer was unexpected; the failing key goes to the log. In
  // register_folder this ends the call before a local path is stored.
  if (!wire) {
    logging::warn(kLog, "unreadable folder answer", {{"err", wire.error().message}, {"at", wire.error().where}});
    co_return std::unexpected(DevError(zorvick::ZvError::unexpected_response()));
  }
  co_return std::move(*wire);
}

// PATCH "/v1/sync/folders/{}" with the body; the folder as the server now has it.
Devices::Task<SyncFolderWire> patch_folder(const Devices::Zv& zv, const std::string& folder_id, json::Value body) {
  // The client and folder id are references into the caller's frame, so the caller must keep them
  // alive until this coroutine has finished.
  auto patching = zv->request(zorvick::Method::Patch, folder_path(folder_id), std::move(body));
  auto answer = co_await std::move(patching);
  auto reading = read_folder(std::move(answer));
  co_return co_await std::move(reading);
}

}  // namespace

Devices::Task<SyncFolderRow> Devices::register_folder(Zv zv, std::string project_id, std::filesystem::path path,
                                                      std::optional<std::string> origin) {
  auto self = shared_from_this();
  auto hash = path_hash::local_path_hash(path);
  std::error_code ec;
  // The error_code overload reports a missing folder through ec instead of throwing, so it ends in
  // the same folder error as the checks below.
  auto canonical = std::filesystem::canonical(path, ec);
  // When both steps fail, the hash error replaces the one from canonical.
  if (!hash) ec = hash.error();
  // The canonical path is stored as text and its last component goes into the JSON body, so a path
  // that is not UTF-8 is turned away before anything is sent.
  if (!ec && !unicode::is_utf8(canonical.native())) ec = std::make_error_code(std::errc::illegal_byte_sequence);
  if (ec) co_return std::unexpected(DevError::folder(store::io_error_kind(ec)));

  auto registering = ensure_registered(zv);
  auto device = co_await std::move(registering);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));

  json::Object body;
  body.push_back("device_id", *device);
  body.push_back("project_id", project_id);
  body.push_back("local_path_hash", *hash);
  // A canonical path of "/data/photos" sends "photos"; the root has no name, so the key is left
  // out.
  if (auto name = display_name(canonical)) body.push_back("display_name", *name);
  if (origin) body.push_back("origin", *origin);
  auto posting = zv->request(zorvick::Method::Post, "/v1/sync/folders", json::Value(std::move(body)));
  auto answer = co_await std::move(posting);
  auto reading = read_folder(std::move(answer));
  auto wire = co_await std::move(reading);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  // The key needs the folder id, which is known only from the answer. The write must come before
  // row, which reads the stored path back for the label.
  auto storing = store_->run([key = key_path(*user, wire->sync_folder_id), path = canonical.string()](store::Store& s) {
    (void)s.put(key, path);
  });
  co_await std::move(storing);
  // Raised after the write: a cache refilled between an earlier bump and the write would hold the
  // old state under the new number.
  bump_folders_gen();
  logging::info(kLog, "sync folder registered");
  auto making = row(*user, std::move(*wire));
  co_return co_await std::move(making);
}

Devices::Task<void> Devices::unregister_folder(Zv zv, std::string folder_id) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  auto deleting = zv->request(zorvick::Method::Delete, folder_path(folder_id));
  auto answer = co_await std::move(deleting);
  if (!answer) co_return std::unexpected(DevError(std::move(answer.error())));
  auto removing = store_->run([key = key_path(*user, folder_id)](store::Store& s) { (void)s.remove(key); });
  co_await std::move(removing);
  bump_folders_gen();
  co_return DevResult<void>{};
}

Devices::Task<SyncFolderRow> Devices::set_user_excludes(Zv zv, std::string folder_id, std::vector<std::string> entries) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  auto reading = stored_device(*user);
  auto device = co_await std::move(reading);
  // The PATCH below sends the merged list and not just the additions, so the current entries are
  // fetched first. Without a stored device id the listing is asked for unfiltered.
  auto listing = folders(zv, device ? "/v1/sync/folders?device_id=" + zorvick::query_value(*device)
                                    : std::string("/v1/sync/folders"));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> existing;
  for (const auto& f : *listed) {
    if (f.sync_folder_id == folder_id) {
      existing = f.user_excludes;
      break;
    }
  }
  auto merged = merge_excludes(existing, entries);
  // The limit counts distinct entries after merging. With 198 existing and 3 new ones, one of them
  // a duplicate, 200 are sent; with 3 truly new ones the total is 201 and the call is refused.
  if (merged.size() > kMaxExcludes) {
    json::Object details;
    details.push_back("existing", static_cast<std::uint64_t>(existing.size()));
    details.push_back("limit", static_cast<std::uint64_t>(kMaxExcludes));
    // Built as a refusal with status 400, so callers handle it like one from the server. Here
    // "existing" is the count before merging, 198 in that example.
    co_return std::unexpected(DevError(zorvick::ZvError::refused(400, "TOO_MANY_EXCLUDES", json::Value(std::move(details)))));
  }
  json::Object body;
  body.push_back("sync_folder_id", folder_id);
  json::Array list;
  for (auto& e : merged) list.push_back(std::move(e));
  body.push_back("user_excludes", std::move(list));
  auto patching = patch_folder(zv, folder_id, json::Value(std::move(body)));
  auto wire = co_await std::move(patching);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  auto making = row(*user, std::move(*wire));
  co_return co_await std::move(making);
}

Devices::Task<SyncFolderRow> Devices::set_folder_paused(Zv zv, std::string folder_id, bool paused) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  json::Object body;
  body.push_back("sync_folder_id", folder_id);
  body.push_back("status", paused ? "paused" : "syncing");
  // The key is left out when pausing, not sent as false.
  if (!paused) body.push_back("resume", true);
  auto patching = patch_folder(zv, folder_id, json::Value(std::move(body)));
  auto wire = co_await std::move(patching);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  // The row shows the status from the server's answer, which need not be the one asked for.
  auto making = row(*user, std::move(*wire));
  co_return co_await std::move(making);
}

}  // namespace devices
