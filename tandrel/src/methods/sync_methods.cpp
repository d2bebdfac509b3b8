// The sync method family: every "sync." name but "sync.prescan". Folder authorisation,
// exclusions, pause, status and live status here; the conflict methods beside them.

#include <array>

#include "dev_err.h"
#include "devices/devices.h"
#include "json/object_builder.h"
#include "methods/methods.h"
#include "methods/sync_conflict_methods.h"
#include "methods/sync_once_methods.h"
#include "params/sync_params.h"
#include "rt/runtime.h"
#include "sync_live/live_sync.h"
#include "sync_live/sync_once.h"
#include "unicode/text.h"

namespace tandrel::methods {

namespace {

namespace asio = boost::asio;

// The one-shot names. The routing checks their params with once_refusal and hands them all to
// sync_once_run.
constexpr std::array<std::string_view, 5> kOnce{"sync.now", "sync.push", "sync.pull", "sync.retry", "sync.pending"};
// The origins authorize_folder accepts. "attach_cloud" has a further effect there: it makes the
// live refresh a forced one.
constexpr std::array<std::string_view, 4> kOrigins{"handoff", "settings", "local_run", "attach_cloud"};

bool one_of(std::string_view m, const auto& names) {
  for (auto n : names) {
    if (n == m) return true;
  }
  return false;
}

// The one-shot methods read one record before they look at the name.
std::optional<RpcError> once_refusal(std::string_view method, const json::Value& params) {
  // The direction is looked at only for "sync.retry", where an absent one passes. With direction
  // "both", for example, a retry is refused here, while "sync.push" with the same record gets
  // through this check.
  auto read = parse_params<SyncOnceParams>(params);
  if (!read) return std::move(read.error());
  if (read->sync_folder_id.empty()) return RpcError("INVALID_ARGUMENT", "sync_folder_id is required");
  if (method == "sync.retry" && read->direction && *read->direction != "push" && *read->direction != "pull") {
    return RpcError("INVALID_ARGUMENT", "direction must be push or pull");
  }
  return std::nullopt;
}

// At most 200 entries of at most 256 characters, none holding a line break or NUL.
bool excludes_acceptable(const std::vector<std::string>& entries) {
  if (entries.size() > 200) return false;
  for (const auto& e : entries) {
    // The length 3 is given because the literal contains a NUL: built from the pointer alone, the
    // view would end before it and NUL would no longer be searched for.
    if (e.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return false;
    std::size_t chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits are
    // 10. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the two bytes
    // make one character. Exactly 256 characters still pass.
    for (unsigned char c : e) chars += (c & 0xC0) != 0x80;
    if (chars > 256) return false;
  }
  return true;
}

json::Value folder_reply(const devices::SyncFolderRow& row) { return json::ObjectBuilder(1).add("folder", row.serialize()).take(); }

// Takes the shared_ptr by value because it is spawned detached and may outlast the request: the
// copy in its frame keeps the live sync alive until the refresh ends.
asio::awaitable<void> refresh_live(std::shared_ptr<sync_live::LiveSync> live, bool force) {
  auto refreshing = live->refresh(force);
  co_await std::move(refreshing);
}

// Stops the folder's task and lets it start again at once, then refreshes with force: the new
// exclusions apply from its next session.
asio::awaitable<void> restart_live(std::shared_ptr<sync_live::LiveSync> live, std::string folder_id) {
  {
    // The guard is never read; its lifetime is the point. The inner braces destroy it before the
    // refresh below, which would otherwise run with the folder still suspended. The folder id is a
    // parameter by value since this coroutine is also spawned detached.
    auto suspending = live->suspend(folder_id);
    auto guard = co_await std::move(suspending);
  }
  auto refreshing = live->refresh(true);
  co_await std::move(refreshing);
}

// The folder is registered first, and only a success starts the live refresh. That refresh is
// spawned and not awaited, so the reply may arrive before live sync has taken up the folder. With
// origin "settings" or none it is called with force false, with "attach_cloud" with force true.
asio::awaitable<MethodResult> authorize_folder(const HelperState& s, const json::Value& params) {
  auto read = parse_params<AuthorizeFolderParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->origin && !one_of(*read->origin, kOrigins)) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "unknown origin"));
  auto registering = s.devices->register_folder(s.zorvick, read->project_id, read->path, read->origin);
  auto row = co_await std::move(registering);
  if (!row) co_return std::unexpected(dev_err(std::move(row.error())));
  if (s.live_sync) rt::spawn(refresh_live(s.live_sync, read->origin == "attach_cloud"));
  co_return folder_reply(*row);
}

// The live task and the folder's sessions are dropped only once unregister_folder has succeeded.
// After a failure the folder is still registered as far as this code knows, and its live state is
// left as it was.
asio::awaitable<MethodResult> unauthorize(const HelperState& s, const json::Value& params) {
  auto read = parse_params<UnauthorizeParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto removing = s.devices->unregister_folder(s.zorvick, read->sync_folder_id);
  auto done = co_await std::move(removing);
  if (!done) co_return std::unexpected(dev_err(std::move(done.error())));
  if (s.live_sync) {
    s.live_sync->remove(read->sync_folder_id);
    s.live_sync->sessions()->remove_folder(read->sync_folder_id);
  }
  co_return json::Object{};
}

// The entries are checked before they are moved into set_user_excludes, so a refused list changes
// nothing. The live restart is spawned after the new list has been accepted, and the reply does
// not wait for it.
asio::awaitable<MethodResult> set_excludes(const HelperState& s, const json::Value& params) {
  auto read = parse_params<SetExcludeParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!excludes_acceptable(read->excludes)) {
    co_return std::unexpected(
        RpcError("INVALID_ARGUMENT", "at most 200 excludes, each at most 256 characters without newlines or NUL"));
  }
  auto setting = s.devices->set_user_excludes(s.zorvick, read->sync_folder_id, std::move(read->excludes));
  auto row = co_await std::move(setting);
  if (!row) co_return std::unexpected(dev_err(std::move(row.error())));
  if (s.live_sync) rt::spawn(restart_live(s.live_sync, read->sync_folder_id));
  co_return folder_reply(*row);
}

asio::awaitable<MethodResult> pause(const HelperState& s, const json::Value& params) {
  auto read = parse_params<PauseParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto patching = s.devices->set_folder_paused(s.zorvick, read->sync_folder_id, read->paused);
  auto row = co_await std::move(patching);
  if (!row) co_return std::unexpected(dev_err(std::move(row.error())));
  // Live sync is told of both pausing and resuming, after the new state has been accepted by
  // set_folder_paused. The one-shot runs are touched only when pausing; resuming does not start a
  // stopped one again.
  if (s.live_sync) s.live_sync->set_paused(read->sync_folder_id, read->paused);
  // A push or pull under way stops too, even one whose runner stopped taking its data.
  if (s.sync_once && read->paused) s.sync_once->stop(read->sync_folder_id);
  co_return folder_reply(*row);
}

// The two lookups fail differently: without a current device the reply still succeeds, with an
// empty device_id, while a failed folder listing makes the whole reply an error.
asio::awaitable<MethodResult> status(const HelperState& s) {
  auto current = devices::current_device(s.devices, s.zorvick);
  auto device = co_await std::move(current);
  auto listing = s.devices->list_sync_folders(s.zorvick);
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(dev_err(std::move(rows.error())));
  json::Array folders;
  for (const auto& r : *rows) folders.push_back(r.serialize());
  co_return json::ObjectBuilder(2)
      .add("device_id", device ? json::Value(*device) : json::Value())
      .add("folders", json::Value(std::move(folders)))
      .take();
}

// Each live folder's view with the folder's sessions appended.
json::Value live_folders(const HelperState& s) {
  // With no live sync this stays empty, so the caller gets an empty "folders" list and not an
  // error.
  json::Array out;
  if (s.live_sync) {
    auto book = s.live_sync->sessions();
    for (const auto& st : s.live_sync->status()) {
      json::Value v = st.serialize();
      json::Array sessions;
      for (const auto& view : book->view(st.sync_folder_id)) sessions.push_back(view.serialize());
      v.as_object().set("sessions", std::move(sessions));
      out.push_back(std::move(v));
    }
  }
  return json::ObjectBuilder(1).add("folders", json::Value(std::move(out))).take();
}

// Both steps are awaited, unlike the spawned refreshes above, so the folder views in the reply are
// read after they have finished. Either step is skipped when its service is absent.
asio::awaitable<MethodResult> live_refresh(const HelperState& s) {
  if (s.live_sync) {
    auto refreshing = s.live_sync->refresh(true);
    co_await std::move(refreshing);
  }
  // Manual-mode folders whose first upload never finished get it now.
  // It reads each manual folder's record of its last run: on the pool, where a commit may hold the store.
  if (s.sync_once) {
    auto finishing = rt::spawn_blocking([&] { (void)s.sync_once->finish_first_uploads(); });
    // The task uses `s` by reference, so it must end before this frame does. The result of
    // finish_first_uploads is discarded and does not affect the reply.
    co_await std::move(finishing);
  }
  co_return live_folders(s);
}

}  // namespace

// Routes by name, with the one-shot group first. An unknown name falls through to unknown_method
// at the end, whatever its params hold.
awaitable<MethodResult> sync(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  if (one_of(method, kOnce)) {
    if (auto refused = once_refusal(method, params)) co_return std::unexpected(std::move(*refused));
    // The params are read a second time here. The dereference is sound because once_refusal has
    // just read the same record successfully.
    auto call = sync_once_run(state, method, *parse_params<SyncOnceParams>(params));
    co_return co_await std::move(call);
  }
  if (method == "sync.status") {
    auto call = status(state);
    co_return co_await std::move(call);
  }
  // Answered directly from what live sync holds, with no refresh first; "sync.live_refresh"
  // returns the same shape after bringing it up to date.
  if (method == "sync.live_status") co_return live_folders(state);
  if (method == "sync.live_refresh") {
    auto call = live_refresh(state);
    co_return co_await std::move(call);
  }
  if (method == "sync.authorize_folder") {
    auto call = authorize_folder(state, params);
    co_return co_await std::move(call);
  }
  if (method == "sync.unauthorize") {
    auto call = unauthorize(state, params);
    co_return co_await std::move(call);
  }
  if (method == "sync.set_excludes") {
    auto call = set_excludes(state, params);
    co_return co_await std::move(call);
  }
  if (method == "sync.pause") {
    auto call = pause(state, params);
    co_return co_await std::move(call);
  }
  // The three names are spelled out because conflict_method takes any name it does not recognise
  // as a resolution; a looser test here would send unknown names there.
  if (method == "sync.list_conflicts" || method == "sync.conflict_diff" || method == "sync.resolve_conflict") {
    auto call = conflict_method(state, method, params);
    co_return co_await std::move(call);
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace tandrel::methods
