// The files of a session's project brought level before it moves: the live fast path, or one
// full compare with the live task suspended, its base and learned limit kept, and the events.

#include "device_mux/device_mux.h"
#include "devices/devices.h"
#include "handoff/handoffs.h"
#include "logging/log.h"
#include "sync_engine/engine.h"
#include "sync_engine/parked.h"
#include "sync_engine/skipped_store.h"
#include "sync_engine/state.h"
#include "sync_live/live_sync.h"
#include "sync_live/sync_once.h"
#include "sync_live/sync_remote.h"

namespace handoff {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sync_live::SyncEvent;

namespace {

// Brings a project's folder level in one direction and returns the folder's id and root. When the
// live sync reports that it has caught up, that is the whole job; otherwise its task is suspended,
// the saved base and size limit are loaded, and the engine runs one full compare. The base is
// loaded only after the suspension and saved before the result is judged. The outcome then goes to
// the live manager's session record, to the event sink and back to the caller.
constexpr std::string_view kLog = "handoff";

}  // namespace

asio::awaitable<std::expected<std::pair<std::string, fs::path>, HandoffError>> Handoffs::sync_session_files(
    std::optional<std::string> handoff_id, std::optional<std::string> project_id, std::string session_id, bool pull) {
  using Out = std::expected<std::pair<std::string, fs::path>, HandoffError>;
  const std::string_view word = pull ? "pull" : "push";
  const sync_live::Direction dir = pull ? sync_live::Direction::Pull : sync_live::Direction::Push;
  // Shared by both ways of having no folder, so the log line, the event and the returned error
  // stay the same.
  auto missing = [&]() -> Out {
    logging::warn(kLog, "no sync folder for the session's project", {{"direction", word}});
    emit_sync(SyncEvent{SyncEvent::Failed{session_id, handoff_id, dir, {"SYNC_FOLDER_MISSING", std::nullopt, std::nullopt}}});
    return std::unexpected(HandoffError(HandoffError::Kind::SyncFolderMissing, project_id));
  };
  if (!project_id) co_return missing();
  auto looking = devices_->known_folders_for_project(zorvick_, *project_id);
  auto found = co_await std::move(looking);
  // A lookup that failed is passed on as its own error; it does not prove that the folder is
  // missing.
  if (!found) co_return Out(std::unexpected(HandoffError::from(found.error())));
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined counts as missing, like
  // one that was deleted.
  if (!*found || !fs::is_directory((*found)->path, ec)) co_return missing();
  const std::string folder_id = (*found)->sync_folder_id;
  const fs::path root = (*found)->path;

  std::shared_ptr<sync_live::LiveSync> manager = live();
  if (manager) {
    auto trying = manager->fast_path(folder_id);
    const bool settled = co_await std::move(trying);
    if (settled) {
      logging::info(kLog, "live sync caught up: handoff skips the full compare", {{"direction", word}});
      // No failure text means success, recorded here just as after a full run.
      if (manager->sessions()) manager->sessions()->session_result(folder_id, session_id, std::nullopt);
      // The counts stay at zero because this call moved nothing itself.
      emit_sync(SyncEvent{SyncEvent::Done{session_id, handoff_id, dir, {}}});
      co_return Out(std::pair{folder_id, root});
    }
  }

  // Held to the end of the call: the live task stays off the folder while the run writes it.
  std::optional<sync_live::SuspendGuard> suspended;
  if (manager) {
    auto suspending = manager->suspend(folder_id);
    auto g = co_await std::move(suspending);
    // Without a manager or a guard the compare still runs.
    if (g) suspended.emplace(std::move(*g));
  }
  auto registering = devices_->ensure_registered(zorvick_);
  auto device = co_await std::move(registering);
  if (!device) co_return Out(std::unexpected(HandoffError::from(device.error())));

  auto loading = sync_once::load_run_state(store_, folder_id);
  sync_once::RunState state = co_await std::move(loading);
  // A reference into the run state: the engine gets it for the run, and the save below moves it
  // away, so it must not be read after that.
  sync_engine::SyncBase& base = state.base;
  const std::optional<std::uint64_t>& limit = state.limit;
  auto options = sync_engine::SyncOptions::make(*device, folder_id, dir);
  options.mux = device_mux::current();
  // A limit kept from an earlier run replaces the default.
  if (limit) options.max_project_bytes = *limit;
  options.parked = sync_engine::store_park_book(store_, folder_id);
  auto remote = std::make_shared<ZvSyncRemote>(folder_id, zorvick_);
  std::optional<rt::Sender<SyncEvent>> sink;
  {
    // Copied once under the lock, so the callbacks need no lock and the whole run reports to the
    // same receiver, even if sync_events_ is replaced meanwhile.
    std::lock_guard lock(sync_m_);
    sink = sync_events_;
  }
  sync_engine::SyncEngine engine(root, options, remote);
  engine.on_progress([sink, session_id, handoff_id, dir](sync_engine::Progress p) {
    if (sink) sink->send(SyncEvent{SyncEvent::Progress{session_id, handoff_id, dir, {p.files_done, p.files_total, p.bytes_done, p.bytes_total}}});
  });
  engine.on_conflict([sink, session_id, handoff_id, folder_id](const sync_engine::ConflictInfo& c) {
    if (sink) {
      sink->send(SyncEvent{SyncEvent::Conflict{folder_id, session_id, handoff_id, c.path, c.copy_path, c.copy_side,
                                               c.requires_confirm}});
    }
  });
  auto running = engine.run(base);
  auto r = co_await std::move(running);
  // Done before looking at the result, so a failed run also keeps its base and the limit it
  // learned. If the save itself fails, that is only logged and the handoff goes on.
  auto saving = sync_once::save_run_state(store_, folder_id, std::move(base), engine.learned_limit());
  if (auto w = co_await std::move(saving); !w) logging::warn(kLog, "sync base not saved: " + w.error().message);
  // The list of skipped paths exists only in a successful result.
  if (r) {
    auto reporting = sync_skipped::after_full_run(store_, folder_id, remote, r->skipped);
    co_await std::move(reporting);
  }
  const bool too_large = !r && r.error().kind == sync_engine::SyncError::Kind::ProjectTooLarge;
  if (manager && manager->sessions()) {
    std::optional<std::string> failure;
    if (!r) failure = too_large ? "PROJECT_TOO_LARGE" : "SYNC_FAILED";
    manager->sessions()->session_result(folder_id, session_id, failure);
  }
  if (r) {
    emit_sync(SyncEvent{SyncEvent::Done{session_id, handoff_id, dir,
                                        {r->pushed, r->pulled, r->deleted, r->bytes, r->conflicts.size()}}});
    // What stayed behind does not stop the handoff: the rest is in step, and the desktop is
    // told which paths did not come along.
    if (!r->skipped.empty()) {
      logging::warn(kLog, "handoff goes on with paths left out",
                    {{"direction", word}, {"left_out", static_cast<unsigned long long>(r->skipped.count())}});
    }
    // Follows the Done event, one notice after another; none of them changes the successful
    // outcome.
    for (SyncEvent& notice : sync_live::left_out_notices(folder_id, r->skipped)) emit_sync(std::move(notice));
    co_return Out(std::pair{folder_id, root});
  }
  if (too_large) {
    // The size report can be absent even for this error; the log then shows zeros and the event
    // carries no details.
    const auto& report = r.error().too_large;
    logging::warn(kLog, "project too large: handoff stops here",
                  {{"direction", word},
                   {"total", static_cast<unsigned long long>(report ? report->total_bytes : 0)},
                   {"limit", static_cast<unsigned long long>(report ? report->limit_bytes : 0)}});
    json::Value details = report ? report->serialize() : json::Value();
    // Copies the details, which the next statement moves into the returned error, so the event has
    // to come first.
    emit_sync(SyncEvent{SyncEvent::Failed{session_id, handoff_id, dir,
                                          {"PROJECT_TOO_LARGE", std::nullopt,
                                           details.is_null() ? std::nullopt : std::optional<json::Value>(details)}}});
    co_return Out(std::unexpected(HandoffError::with_value(HandoffError::Kind::ProjectTooLarge, std::move(details))));
  }
  // The same reason goes to the log, the event and the error, so all three agree.
  const std::string reason = r.error().reason();
  logging::warn(kLog, "file sync failed: handoff stops here", {{"direction", word}, {"reason", reason}});
  emit_sync(SyncEvent{SyncEvent::Failed{session_id, handoff_id, dir, {"SYNC_FAILED", reason, std::nullopt}}});
  co_return Out(std::unexpected(HandoffError(HandoffError::Kind::SyncFailed, reason)));
}

}  // namespace handoff
