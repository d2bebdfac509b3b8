// Conflict methods: the server's records passed through, the diff read from the local files,
// and a resolution applied here (with the folder's live task held off) before the server is told.

#include "methods/sync_conflict_methods.h"

#include <array>

#include "dev_err.h"
#include "devices/conflicts.h"
#include "json/object_builder.h"
#include "logging/log.h"
#include "methods/methods.h"
#include "params/sync_params.h"
#include "rt/runtime.h"
#include "sync_engine/conflict_locate.h"
#include "sync_engine/path_tag.h"
#include "sync_live/live_sync.h"

namespace tandrel::methods {

namespace {

namespace asio = boost::asio;

// The words list_conflicts accepts as a filter. An absent status is not checked and goes to
// list_remote as it is.
constexpr std::array<std::string_view, 3> kStatuses{"open", "resolved", "resolving"};
// Only "keep_local" and "keep_cloud" change local files; "keep_both" and "ai_merge" pass the check
// and are only posted to the server.
constexpr std::array<std::string_view, 4> kChoices{"keep_local", "keep_cloud", "keep_both", "ai_merge"};

bool one_of(std::string_view m, const auto& names) {
  for (auto n : names) {
    if (n == m) return true;
  }
  return false;
}

asio::awaitable<MethodResult> list_conflicts(const HelperState& s, const json::Value& params) {
  auto read = parse_params<ListConflictsParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->status && !one_of(*read->status, kStatuses)) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "unknown status"));
  auto listing = conflicts::list_remote(s.zorvick, read->sync_folder_id, read->status);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(dev_err(std::move(list.error())));
  // Move iterators take each record out of the listing instead of copying it; `list` is not read
  // again afterwards.
  json::Array out(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  co_return json::ObjectBuilder(1).add("conflicts", json::Value(std::move(out))).take();
}

// Finds the conflict's record first, then reads the diff on the blocking pool with the record
// moved into the task. A locate error is mapped by conflict_err, while an exception during the
// read becomes "LOCAL_IO".
asio::awaitable<MethodResult> conflict_diff(const HelperState& s, const json::Value& params) {
  auto read = parse_params<ConflictDiffParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto locating = conflicts::locate(s.devices, s.zorvick, read->conflict_id);
  auto found = co_await std::move(locating);
  if (!found) co_return std::unexpected(conflict_err(found.error()));
  auto reading = rt::spawn_blocking([record = std::move(*found)] { return conflicts::diff(record); });
  try {
    co_return co_await std::move(reading);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError("LOCAL_IO", e.what()));
  }
}

// Applies a choice that keeps one side to the local files, the folder's live task stopped
// meanwhile; the file action word.
asio::awaitable<std::expected<std::string, conflicts::ConflictError>> apply_locally(const HelperState& s,
                                                                                   const std::string& conflict_id,
                                                                                   const std::string& choice) {
  // The record has to be found before anything is suspended, because the folder to hold off is
  // known only from its sync_folder_id. A failure here returns with no live task touched.
  auto locating = conflicts::locate(s.devices, s.zorvick, conflict_id);
  auto found = co_await std::move(locating);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Declared outside the `if` so that the suspension lasts through the file work below. It stays
  // empty when there is no live sync, and `live` is then false for apply_choice.
  std::optional<sync_live::SuspendGuard> guard;
  if (s.live_sync) {
    auto suspending = s.live_sync->suspend(found->sync_folder_id);
    guard = co_await std::move(suspending);
  }
  // The choice hashes the file and reads and writes the folder's whole base: on the blocking pool.
  auto applying = rt::spawn_blocking([store = s.store, &record = *found, &choice, live = guard && guard->was_live()] {
    return conflicts::apply_choice(*store, record, choice, live);
  });
  // The pool task refers to the record and the choice by reference. Both outlive it only because
  // this await finishes before the function returns.
  auto action = co_await std::move(applying);
  // The request for a resync must be made while the guard still exists, so it comes before the
  // reset. It is made only when apply_choice succeeded with "cloud_requested".
  if (action && *action == "cloud_requested" && guard) guard->resync_on_resume();
  // Releasing the guard before the error test lets the folder's task resume after a failed choice
  // as well as a successful one, and before resolve_conflict goes on to post to the server.
  guard.reset();
  if (!action) co_return std::unexpected(std::move(action.error()));
  logging::info("sync", "conflict resolved locally",
                {{"path", sync_engine::path_tag(found->path)}, {"choice", choice}, {"action", *action}});
  co_return std::move(*action);
}

// The order is local files first, server second. If apply_locally fails, the function returns
// before post_resolution, so the server is not told of a choice that was not carried out here. If
// the post fails, the reply is its error and the local step has already run.
asio::awaitable<MethodResult> resolve_conflict(const HelperState& s, const json::Value& params) {
  auto read = parse_params<ResolveConflictParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!one_of(read->choice, kChoices)) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "unknown choice"));
  // This stays "none" for the choices without local work. For example, "ai_merge" skips the block
  // below and is answered with file_action "none", while "keep_cloud" is answered with the word
  // that apply_choice returned.
  std::string action = "none";
  if (read->choice == "keep_local" || read->choice == "keep_cloud") {
    auto applying = apply_locally(s, read->conflict_id, read->choice);
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(conflict_err(applied.error()));
    action = std::move(*applied);
  }
  auto posting = conflicts::post_resolution(s.zorvick, read->conflict_id, read->choice);
  auto answer = co_await std::move(posting);
  // The post fails with a different error type from locate and apply_choice; wrapping it in
  // ConflictError lets conflict_err map all of them.
  if (!answer) co_return std::unexpected(conflict_err(conflicts::ConflictError(std::move(answer.error()))));
  co_return json::ObjectBuilder(2).add("conflict", std::move(*answer)).add("file_action", action).take();
}

}  // namespace

// Any name other than the first two is handled as a resolution, which can change local files. The
// sync routing therefore passes only the three conflict names.
asio::awaitable<MethodResult> conflict_method(const HelperState& state, std::string_view method,
                                              const json::Value& params) {
  if (method == "sync.list_conflicts") {
    auto call = list_conflicts(state, params);
    co_return co_await std::move(call);
  }
  if (method == "sync.conflict_diff") {
    auto call = conflict_diff(state, params);
    co_return co_await std::move(call);
  }
  auto call = resolve_conflict(state, params);
  co_return co_await std::move(call);
}

}  // namespace tandrel::methods
