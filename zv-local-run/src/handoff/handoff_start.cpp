// "handoff.start": the checks, the session read, the files of a move to the cloud synced first
// behind a pending view, and the server call that creates the handoff.

#include "devices/conflicts.h"
#include "devices/devices.h"
#include "handoff/handoffs.h"
#include "harness/workdirs.h"
#include "local_exec/local_exec.h"
#include "local_runs/local_run_error.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "unicode/text.h"
#include "zorvick/request_path.h"

namespace handoff {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Begins a handoff: checks the arguments, registers the device, reads the session's control epoch
// and asks the server to create the handoff. A move to the cloud that needs its files synced first
// checks the folder and its open conflicts, then returns a "syncing" placeholder while
// sync_then_post works in the background. Other moves post directly and return the view of the
// server's record. Both paths end by setting that view and calling spawn_drive. Once the
// placeholder is returned, errors can reach the desktop only through failed, as the caller already
// has its answer.
constexpr std::string_view kLog = "handoff";

// Every refused value gives the same server-style refusal, which names none of them.
HandoffError invalid_argument() {
  return HandoffError::from(zorvick::ZvError::refused(400, "INVALID_ARGUMENT", std::nullopt));
}

// Only the id is escaped; ":handoff" is added afterwards so that its colon stays literal.
std::string handoff_path(const std::string& session_id) {
  return "/v1/sessions/" + zorvick::path_segment(session_id) + ":handoff";
}

}  // namespace

asio::awaitable<std::expected<HandoffView, HandoffError>> Handoffs::start(std::string session_id, std::string to_side,
                                                                          std::optional<std::string> mode) {
  using Out = std::expected<HandoffView, HandoffError>;
  if (to_side != "local" && to_side != "cloud") co_return Out(std::unexpected(invalid_argument()));
  // Trimming serves the test alone; the id is used below as it was given.
  if (unicode::trim(session_id).empty()) co_return Out(std::unexpected(invalid_argument()));
  // A bad mode is refused for either side, though it is sent only for a move to local.
  if (mode && *mode != "ask" && *mode != "auto" && *mode != "full") co_return Out(std::unexpected(invalid_argument()));

  auto registering = devices_->ensure_registered(zorvick_);
  auto device = co_await std::move(registering);
  if (!device) co_return Out(std::unexpected(HandoffError::from(device.error())));

  auto reading = call(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id), std::nullopt);
  auto session = co_await std::move(reading);
  if (!session) co_return Out(std::unexpected(std::move(session.error())));
  // This epoch goes back as expected_control_epoch, which lets the server refuse with STALE_EPOCH
  // if control changed after this read. A session without a readable epoch can't be handed off.
  auto epoch = local_runs::signed_of(session->find("control_epoch"));
  if (!epoch) co_return Out(std::unexpected(HandoffError::from(zorvick::ZvError::unexpected_response())));

  json::Object body{{"session_id", session_id},
                    {"to_side", to_side},
                    {"expected_control_epoch", json::Value::i64(*epoch)},
                    {"device_id", *device}};
  if (to_side == "local" && mode) body.push_back("local_permission_mode", *mode);

  // All four conditions must hold. A standalone or local-exec session, or file sync being off,
  // leads to the direct post below.
  const bool files_first = to_side == "cloud" && file_sync_on() && !workdirs::is_standalone(*session) &&
                           !local_exec::is_local_exec(*session);
  if (files_first) {
    const json::Value* p = session->find("project_id");
    // A missing or non-string project id becomes an empty string and still goes through the folder
    // look-up.
    const std::string project_id = p && p->is_string() ? p->as_string() : std::string();
    auto looking = devices_->known_folders_for_project(zorvick_, project_id);
    auto folder = co_await std::move(looking);
    if (!folder) co_return Out(std::unexpected(HandoffError::from(folder.error())));
    std::error_code ec;
    // The null test must come first, as the path is read through the pointer-like result. With an
    // error_code, is_directory returns false instead of throwing, so a known folder deleted from
    // disk ends here too.
    if (!*folder || !fs::is_directory((*folder)->path, ec)) {
      emit_sync(sync_live::SyncEvent{sync_live::SyncEvent::Failed{
          session_id, std::nullopt, sync_live::Direction::Push, {"SYNC_FOLDER_MISSING", std::nullopt, std::nullopt}}});
      co_return Out(std::unexpected(HandoffError(HandoffError::Kind::SyncFolderMissing, project_id)));
    }
    auto listing = conflicts::list_remote(zorvick_, (*folder)->sync_folder_id, std::string("open"));
    auto open = co_await std::move(listing);
    if (!open) co_return Out(std::unexpected(HandoffError::from(open.error())));
    if (!open->empty()) {
      json::Array reduced;
      // Only the id and path of each conflict go into the error details; a missing member is
      // written as null, so the entry still counts.
      for (const json::Value& c : *open) {
        const json::Value* id = c.find("conflict_id");
        const json::Value* path = c.find("path");
        reduced.push_back(json::Object{{"conflict_id", id ? *id : json::Value()}, {"path", path ? *path : json::Value()}});
      }
      logging::info(kLog, "open conflicts: not moving to the cloud", {{"open", static_cast<unsigned long>(reduced.size())}});
      co_return Out(std::unexpected(
          HandoffError::with_value(HandoffError::Kind::OpenConflicts, json::Object{{"conflicts", std::move(reduced)}})));
    }
    // This id stands in until the server gives the handoff its own; sync_then_post then drops the
    // views under it.
    const std::string pending = pending_handoff_id(session_id);
    HandoffView placeholder{pending, session_id, "cloud", "syncing", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The look-up and the setting are one step, so overlapping starts sync the files once.
    if (auto running = view_or_set("syncing", placeholder)) co_return Out(std::move(*running));
    // The body is moved away here, which is fine because this branch returns before the direct
    // post. pending is copied, and shared_from_this keeps the object alive during the sync.
    rt::spawn([](std::shared_ptr<Handoffs> self, std::string pending, std::string session, json::Value body,
                 std::string project) -> asio::awaitable<void> {
      auto posting = self->sync_then_post(std::move(pending), std::move(session), std::move(body), std::move(project));
      co_await std::move(posting);
    }(shared_from_this(), pending, session_id, json::Value(std::move(body)), project_id));
    co_return Out(std::move(placeholder));
  }

  auto posting = call(zorvick::Method::Post, handoff_path(session_id), json::Value(std::move(body)));
  auto answer = co_await std::move(posting);
  if (!answer) co_return Out(std::unexpected(std::move(answer.error())));
  auto created = Handoff::from_value(*answer);
  if (!created) co_return Out(std::unexpected(HandoffError::from(zorvick::ZvError::unexpected_response())));
  HandoffView view = view_of(*created);
  // The view is set before the driving starts, so it is there for the first status change.
  set_view(view);
  spawn_drive(created->handoff_id, session_id, to_side);
  co_return Out(std::move(view));
}

asio::awaitable<void> Handoffs::sync_then_post(std::string pending_id, std::string session_id, json::Value body,
                                               std::string project_id) {
  auto syncing = sync_session_files(std::nullopt, project_id, session_id, false);
  auto synced = co_await std::move(syncing);
  // Nothing has been posted yet, so the failure is reported under the pending id and the server
  // holds no handoff from this start.
  if (!synced) {
    failed(pending_id, session_id, "cloud", synced.error());
    co_return;
  }
  // Added only after a successful sync. The body must be an object, as start builds it, and its
  // expected epoch still dates from before the sync.
  body.as_object().push_back("synced", true);
  auto posting = call(zorvick::Method::Post, handoff_path(session_id), std::move(body));
  auto answer = co_await std::move(posting);
  if (!answer) {
    failed(pending_id, session_id, "cloud", answer.error());
    co_return;
  }
  auto created = Handoff::from_value(*answer);
  if (!created) {
    failed(pending_id, session_id, "cloud", HandoffError::from(zorvick::ZvError::unexpected_response()));
    co_return;
  }
  // The placeholder goes before the real view is set, so the session is not listed under both ids.
  drop_views(pending_id);
  set_view(view_of(*created));
  spawn_drive(created->handoff_id, session_id, "cloud");
}

}  // namespace handoff
