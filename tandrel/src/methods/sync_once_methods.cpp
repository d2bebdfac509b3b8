// One-shot runs of a folder, the retry of the directions that failed last and the pending
// counts, with failures passed to the desktop as the run reported them.

#include "methods/sync_once_methods.h"

#include <algorithm>

#include "devices/devices.h"
#include "json/object_builder.h"
#include "methods/methods.h"
#include "rt/runtime.h"
#include "sync/once_result.h"
#include "sync_engine/state.h"
#include "sync_live/live_sync.h"
#include "sync_live/sync_once.h"

namespace tandrel::methods {

namespace {

namespace asio = boost::asio;
using sync_once::OnceOp;

RpcError once_err(sync_once::OnceFailure f) {
  std::string message = f.message.value_or(f.code);
  std::optional<json::Value> details;
  if (f.details && !f.details->is_null()) details = std::move(f.details);
  return RpcError(std::move(f.code), std::move(message)).with_details(std::move(details));
}

sync_live::OnceResult result_of(const sync_once::OnceOutcome& o) {
  sync_live::OnceResult r{o.route, o.up_to_date, o.summary.pushed, o.summary.pulled,
                          static_cast<std::uint64_t>(o.summary.conflicts.size())};
  r.files_failed = o.summary.failed;
  r.add_left_out(o.summary.skipped);
  return r;
}

json::Value reply(const sync_live::OnceResult& r) { return json::ObjectBuilder(1).add("result", r.serialize()).take(); }

asio::awaitable<MethodResult> run_once(const HelperState& s, const std::string& folder, OnceOp op) {
  auto running = s.sync_once->run(folder, op, sync_once::kMethodWait);
  auto r = co_await std::move(running);
  if (!r) co_return std::unexpected(once_err(std::move(r.error())));
  co_return reply(result_of(*r));
}

asio::awaitable<MethodResult> retry(const HelperState& s, const SyncOnceParams& p) {
  auto failed = s.sync_once->failed_directions(p.sync_folder_id);
  // Push before pull, each once; only the asked direction when one was named.
  std::vector<OnceOp> runs;
  for (auto d : {sync_live::Direction::Push, sync_live::Direction::Pull}) {
    const bool named = !p.direction || *p.direction == (d == sync_live::Direction::Push ? "push" : "pull");
    if (named && std::find(failed.begin(), failed.end(), d) != failed.end()) {
      runs.push_back(d == sync_live::Direction::Push ? OnceOp::Push : OnceOp::Pull);
    }
  }
  if (runs.empty()) {
    if (s.live_sync) {
      auto refreshing = s.live_sync->refresh(true);
      co_await std::move(refreshing);
    }
    co_return reply(sync_live::OnceResult{"reconnect", false, 0, 0, 0});
  }
  sync_live::OnceResult total{"tier_a", true, 0, 0, 0};
  for (OnceOp op : runs) {
    auto running = s.sync_once->run(p.sync_folder_id, op, sync_once::kMethodWait);
    auto r = co_await std::move(running);
    if (!r) co_return std::unexpected(once_err(std::move(r.error())));
    total.add(result_of(*r));
  }
  co_return reply(total);
}

// Local changes not yet pushed, cloud changes not yet pulled (counted only for a folder synced
// by hand, whose live task is stopped by its mode), and the directions that failed last.
asio::awaitable<MethodResult> pending(const HelperState& s, const std::string& id) {
  auto listing = s.devices->list_sync_folders(s.zorvick);
  auto listed = co_await std::move(listing);
  // A listing failure reads as a run's does: the device error's code, which is also the message.
  if (!listed) co_return std::unexpected(once_err({listed.error().code(), {}, listed.error().details()}));
  const devices::SyncFolderRow* row = nullptr;
  for (const auto& f : *listed) {
    if (f.sync_folder_id == id) {
      row = &f;
      break;
    }
  }
  std::optional<std::string> root;
  if (row) {
    auto looking = devices::stored_folder_path(s.devices, s.zorvick, id);
    root = co_await std::move(looking);
  }
  std::error_code ec;
  if (!row || !root || !std::filesystem::is_directory(*root, ec)) {
    co_return std::unexpected(RpcError("SYNC_FOLDER_MISSING", "SYNC_FOLDER_MISSING"));
  }
  // The base grows with the folder: it is read on the blocking pool with the count.
  auto counting = rt::spawn_blocking(
      [root = std::filesystem::path(*root), excludes = row->user_excludes, store = s.store, id] {
        sync_engine::SyncBase base;
        {
          auto held = store->lock();
          base = sync_live::read_base(*held, id);
        }
        return sync_once::ahead(root, excludes, base);
      });
  std::expected<std::uint64_t, sync_engine::SyncError> ahead = std::unexpected(sync_engine::SyncError{});
  try {
    ahead = co_await std::move(counting);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError("LOCAL_IO", e.what()));
  }
  if (!ahead) co_return std::unexpected(RpcError("LOCAL_IO", ahead.error().reason()));

  std::optional<std::uint64_t> behind;
  auto shared = s.live_sync ? s.live_sync->shared(id) : nullptr;
  if (shared) {
    auto st = shared->status();
    if (st.state == sync_live::FolderSyncState::Offline && st.reason == "mode_manual") {
      auto asking = s.sync_once->behind(id);
      behind = co_await std::move(asking);
    }
  }
  json::Array failed;
  for (auto d : s.sync_once->failed_directions(id)) failed.push_back(json::Value(sync_live::to_word(d)));
  co_return json::ObjectBuilder(4)
      .add("sync_folder_id", id)
      .add("ahead", *ahead)
      .add("behind", behind ? json::Value(*behind) : json::Value())
      .add("failed", json::Value(std::move(failed)))
      .take();
}

}  // namespace

asio::awaitable<MethodResult> sync_once_run(const HelperState& state, std::string_view method, SyncOnceParams params) {
  if (!state.sync_once) co_return std::unexpected(not_built(method));
  if (method == "sync.retry") {
    auto call = retry(state, params);
    co_return co_await std::move(call);
  }
  if (method == "sync.pending") {
    auto call = pending(state, params.sync_folder_id);
    co_return co_await std::move(call);
  }
  OnceOp op = method == "sync.push" ? OnceOp::Push : method == "sync.pull" ? OnceOp::Pull : OnceOp::Now;
  auto call = run_once(state, params.sync_folder_id, op);
  co_return co_await std::move(call);
}

}  // namespace tandrel::methods
