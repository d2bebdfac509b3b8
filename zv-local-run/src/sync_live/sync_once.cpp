// The one-shot sync run: admission, the live fast path or a suspended live task, tier-A
// attempts repeated while the cloud copy attaches, and the report of the end.

#include "sync_live/sync_once.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "device_mux/device_mux.h"
#include "devices/devices.h"
#include "logging/log.h"
#include "rt/heap.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "sync_engine/attach_wait.h"
#include "sync_engine/engine.h"
#include "sync_engine/parked.h"
#include "sync_engine/scan.h"
#include "sync_engine/skipped_store.h"
#include "sync_engine/state.h"
#include "sync_live/sync_remote.h"
#include "time/rfc3339.h"

namespace sync_once {

namespace asio = boost::asio;

// Syncs one folder once on request and tells listeners and the caller how it ended. A request
// passes admission in run, then until_attached, which either settles a caught-up live folder or
// suspends the live task and repeats attempt while the cloud copy attaches; report turns the last
// result into events and an outcome. Each attempt loads the stored base, runs the engine and saves
// the base again, so attempts hand state on through the store. running_m_ guards both the admitted
// folder ids and the engines' cancel tokens. Separately, ahead and behind count pending changes
// without syncing.
std::string_view op_word(OnceOp op) {
  switch (op) {
    case OnceOp::Now:
      return "Now";
    case OnceOp::Push:
      return "Push";
    case OnceOp::Pull:
      return "Pull";
  }
  return "Now";
}

// The id is appended as it stands, so folder "ab" has its limit under "sync_limit:ab". Loading and
// saving both build the key here and so cannot drift apart.
std::string limit_key(std::string_view sync_folder_id) { return "sync_limit:" + std::string(sync_folder_id); }

asio::awaitable<RunState> load_run_state(std::shared_ptr<store::SharedStore> store, std::string id) {
  auto reading = rt::spawn_blocking([store = std::move(store), id = std::move(id)] {
    // One lock covers both reads, so no other holder of the store's lock can write between the
    // base and the limit.
    auto locked = store->lock();
    RunState state{sync_live::read_base(*locked, id), std::nullopt};
    // Two layers to open: the read's own result, then whether it holds a value. If either is empty
    // the limit stays unset, and attempt leaves the engine options' default in place.
    if (auto l = locked->get<std::uint64_t>(limit_key(id)); l && *l) state.limit = **l;
    return state;
  });
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<void, store::StoreError>> save_run_state(std::shared_ptr<store::SharedStore> store,
                                                                       std::string id, sync_engine::SyncBase base,
                                                                       std::optional<std::uint64_t> learned) {
  // The closure is mutable because the base is moved out of it again below; a const capture would
  // be copied instead.
  auto writing = rt::spawn_blocking([store = std::move(store), id = std::move(id), base = std::move(base), learned]() mutable {
    std::expected<void, store::StoreError> w;
    {
      // Moved into this inner block so that the base is freed before the heap is handed back.
      // Being declared before the lock, it is also destroyed after it, so freeing a large base
      // does not hold up other users of the store.
      const sync_engine::SyncBase written = std::move(base);
      auto locked = store->lock();
      w = sync_live::write_base(*locked, id, written);
      // Only the base's write decides the result; whether the limit was stored is not passed on.
      if (learned) (void)locked->put(limit_key(id), *learned);
    }
    // The run's manifests, plan and base are gone now: what they took goes back to the system,
    // not kept by the allocator until the next run.
    rt::hand_back_heap();
    return w;
  });
  co_return co_await std::move(writing);
}

// Keeps the directions whose last run failed. After a failed Pull and a failed Now the set is
// {Pull, Push}; a successful Push leaves {Pull}, while a successful Now empties it, as it settles
// both directions.
void RetryBook::record(const std::string& id, OnceOp op, bool success) {
  std::lock_guard lock(m_);
  auto& set = failed_[id];
  if (!success) {
    set.insert(op == OnceOp::Pull ? Direction::Pull : Direction::Push);
  } else if (op == OnceOp::Now) {
    set.clear();
  } else {
    set.erase(op == OnceOp::Pull ? Direction::Pull : Direction::Push);
  }
  // The lookup above creates an entry even for a first success, so empty sets are dropped here.
  // The reference to the set dangles after this and must not be used.
  if (set.empty()) failed_.erase(id);
}

std::vector<Direction> RetryBook::failed(const std::string& id) const {
  std::lock_guard lock(m_);
  std::vector<Direction> out;
  auto it = failed_.find(id);
  if (it == failed_.end()) return out;
  if (it->second.contains(Direction::Push)) out.push_back(Direction::Push);
  if (it->second.contains(Direction::Pull)) out.push_back(Direction::Pull);
  return out;
}

// Compares a fresh scan with the base in two passes. With a base of a=1, b=2, e=5 and a disk of
// a=1, b=3, c=4, the first pass counts b (changed) and c (new), the second counts e (gone), giving
// 3. A failed scan returns its error, not a count of zero.
std::expected<std::uint64_t, sync_engine::SyncError> ahead(const std::filesystem::path& root,
                                                          const std::vector<std::string>& excludes,
                                                          const sync_engine::SyncBase& base) {
  auto listing = sync_engine::scan_versioned(root, excludes, 2);
  if (!listing) return std::unexpected(listing.error());
  std::uint64_t n = 0;
  for (const auto& [p, e] : *listing) {
    if (e.is_dir) continue;
    auto b = base.find(p);
    if (b == base.end() || b->second != e.sha256) ++n;
  }
  for (const auto& [p, v] : base) {
    // Paths still listed were already judged by the first pass, so only the absent ones count here
    // and a changed file is not counted twice.
    if (v != sync_engine::kDirMarker && !listing->contains(p)) ++n;
  }
  return n;
}

}  // namespace sync_once

namespace sync_live {

namespace asio = boost::asio;
using sync_once::FolderCtx;
using sync_once::OnceFailure;
using sync_once::OnceOp;
using sync_once::OnceOutcome;

namespace {

// Now shares Push's direction, both in the events and in the options the engine gets; only Pull
// differs.
Direction direction_of(OnceOp op) { return op == OnceOp::Pull ? Direction::Pull : Direction::Push; }

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
// attempt and finish_first_uploads call shared_from_this, which throws on an object no shared_ptr
// owns.
std::shared_ptr<SyncOnce> SyncOnce::create(std::shared_ptr<store::SharedStore> store, std::shared_ptr<LiveSync> live,
                                           Lookup lookup, RemoteFor remote_for, DeviceId device_id,
                                           std::shared_ptr<rt::Clock> clock) {
  return std::shared_ptr<SyncOnce>(new SyncOnce(std::move(store), std::move(live), std::move(lookup),
                                                std::move(remote_for), std::move(device_id), std::move(clock)));
}

std::shared_ptr<SyncOnce> SyncOnce::over_server(std::shared_ptr<zorvick::Zorvick> zorvick,
                                                std::shared_ptr<devices::Devices> devices,
                                                std::shared_ptr<store::SharedStore> store,
                                                std::shared_ptr<LiveSync> live) {
  // The captures live in the closure, not in the coroutine's frame, so the closure kept in lookup_
  // must outlive each lookup that is still waiting.
  Lookup lookup = [zorvick, devices](std::string id) -> asio::awaitable<std::expected<FolderCtx, OnceFailure>> {
    auto listing = devices->list_sync_folders(zorvick);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(OnceFailure{listed.error().code(), {}, listed.error().details()});
    const devices::SyncFolderRow* row = nullptr;
    for (const auto& f : *listed) {
      if (f.sync_folder_id == id) {
        row = &f;
        break;
      }
    }
    // An id absent from the listing gets the same code as a folder whose stored path is gone, and
    // until_attached emits an event for that code alone.
    if (!row) co_return std::unexpected(OnceFailure{"SYNC_FOLDER_MISSING", {}, {}});
    const std::string project = row->project_id;
    auto looking = devices::stored_folder_path(devices, zorvick, id);
    auto root = co_await std::move(looking);
    std::error_code ec;
    // The error_code overload makes an unreadable path count as no directory instead of throwing.
    if (!root || !std::filesystem::is_directory(*root, ec)) co_return std::unexpected(OnceFailure{"SYNC_FOLDER_MISSING", {}, {}});
    // Registration comes last, so a folder that turns out to be missing does not cause the device
    // to be registered.
    auto registering = devices->ensure_registered(zorvick);
    auto device = co_await std::move(registering);
    if (!device) co_return std::unexpected(OnceFailure{device.error().code(), {}, device.error().details()});
    co_return FolderCtx{id, project, *root, *device};
  };
  // Builds a new remote at each call: a run asks once and uses it for all its attempts, and behind
  // asks for one of its own per peek.
  RemoteFor remote_for = [zorvick](const std::string& id) -> std::shared_ptr<sync_engine::SyncRemote> {
    return std::make_shared<handoff::ZvSyncRemote>(id, zorvick);
  };
  DeviceId device_id = [zorvick, devices]() { return devices::current_device(devices, zorvick); };
  return create(std::move(store), std::move(live), std::move(lookup), std::move(remote_for), std::move(device_id));
}

void SyncOnce::set_events(rt::Sender<SyncEvent> events) {
  std::lock_guard lock(events_m_);
  events_ = std::move(events);
}

// Without a sender the event is dropped. The lock is not recursive, so code already holding
// events_m_ must not call this.
void SyncOnce::emit(SyncEvent event) const {
  std::lock_guard lock(events_m_);
  if (events_) events_->send(std::move(event));
}

asio::awaitable<std::expected<OnceOutcome, OnceFailure>> SyncOnce::run(std::string id, OnceOp op,
                                                                       sync_once::AttachWait wait) {
  {
    std::lock_guard lock(running_m_);
    // insert reports false when the id is already there, so a second request for the folder fails
    // at once. It leaves before the guard exists and therefore cannot release the first run's
    // entry.
    if (!running_.insert(id).second) co_return std::unexpected(OnceFailure{"SYNC_BUSY", {}, {}});
  }
  // Frees the folder on each way out, including an exception or the coroutine being destroyed
  // while it waits; otherwise later runs would be refused as busy.
  struct RunningGuard {
    SyncOnce* self;
    std::string id;
    ~RunningGuard() {
      std::lock_guard lock(self->running_m_);
      self->running_.erase(id);
    }
  } guard{this, id};
  auto waiting = until_attached(id, op, wait);
  auto result = co_await std::move(waiting);
  // Any failure of an admitted run is recorded, a failed lookup or a cancelled run included. This
  // happens before the guard releases the id, so the next run of the folder cannot record its
  // result first.
  retry_.record(id, op, result.has_value());
  if (result) {
    // A count peeked before this run no longer fits, so the cache entry goes and the next call of
    // behind asks again.
    peek_.clear(id);
    if (live_ && live_->sessions()) live_->sessions()->folder_synced(id);
  }
  co_return result;
}

asio::awaitable<std::expected<OnceOutcome, OnceFailure>> SyncOnce::until_attached(const std::string& id, OnceOp op,
                                                                                  sync_once::AttachWait wait) {
  auto looking = lookup_(id);
  std::expected<FolderCtx, OnceFailure> found = co_await std::move(looking);
  if (!found) {
    // Only a missing folder is announced to listeners, with an empty project id because none is
    // known yet. Other lookup failures reach the caller alone.
    if (found.error().code == "SYNC_FOLDER_MISSING") {
      emit(SyncEvent{SyncEvent::FolderFailed{id, "", direction_of(op), {"SYNC_FOLDER_MISSING", {}, {}}}});
    }
    co_return std::unexpected(found.error());
  }
  FolderCtx ctx = std::move(*found);

  // A caught-up live folder settles instead of a full run.
  if (std::shared_ptr<FolderShared> shared = live_ ? live_->shared(id) : nullptr; shared && shared->caught_up()) {
    // Read before the flush: up_to_date means the folder was Synced both before and after it. A
    // folder that becomes Synced only through the flush reports false.
    const bool was_synced = shared->state() == FolderSyncState::Synced;
    bool fast = true;
    // A pull has nothing to flush and settles at once. Now and Push wait for the flush, up to 120
    // s, and if it does not succeed the code goes on to a full run.
    if (op != OnceOp::Pull) {
      auto flushing = shared->flush(std::chrono::seconds(120));
      fast = co_await std::move(flushing);
    }
    if (fast) {
      emit(SyncEvent{SyncEvent::FolderDone{id, ctx.project_id, direction_of(op), {}}});
      OnceOutcome out;
      out.route = "live";
      // What the live folder leaves out is named as a run's would be.
      if (store_) out.summary.skipped = sync_skipped::load(*store_, id);
      out.up_to_date = was_synced && shared->state() == FolderSyncState::Synced;
      co_return out;
    }
  }

  // Held for the whole run: the live task stays off the folder until this is dropped.
  std::optional<SuspendGuard> suspended;
  // Suspending is awaited before the first attempt. If it yields no guard the run goes on without
  // one.
  if (live_) {
    auto suspending = live_->suspend(id);
    auto g = co_await std::move(suspending);
    if (g) suspended.emplace(std::move(*g));
  }
  std::shared_ptr<sync_engine::SyncRemote> remote = remote_for_(id);
  // Measured on the monotonic clock, so a change of the wall clock neither stretches nor cuts the
  // budget.
  const std::int64_t deadline = clock_->mono_ms() + wait.budget.count();
  std::uint32_t n = 0;
  for (;;) {
    auto attempting = attempt(ctx, op, remote);
    auto r = co_await std::move(attempting);
    // The whole reason string must match. Success and every other failure leave the loop here, so
    // a change in how that reason is spelled would end the retries.
    if (r || r.error().reason() != "open_channel:ENV_NOT_READY:attaching") co_return report(ctx, op, std::move(r));
    const std::chrono::milliseconds delay = wait.delay(n);
    // Gives up before a sleep that would pass the deadline, not after it. With a 90 s budget, 80 s
    // gone and a 15 s delay, 95 is over 90 and the run ends now.
    if (clock_->mono_ms() + delay.count() > deadline) {
      logging::warn("sync", "once: cloud copy still attaching, giving up",
                    {{"op", op_word(op)}, {"attempts", static_cast<unsigned>(n + 1)}});
      co_return report(ctx, op, std::move(r));
    }
    ++n;
    logging::info("sync", "once: cloud copy still attaching, retrying",
                  {{"op", op_word(op)}, {"attempt", static_cast<unsigned>(n)}, {"delay_ms", static_cast<long long>(delay.count())}});
    {
      // Uses the sender directly, as emit would lock events_m_ a second time and deadlock.
      std::lock_guard lock(events_m_);
      attach_wait::emit_waiting(events_ ? &*events_ : nullptr, {id, ctx.project_id, direction_of(op)});
    }
    auto sleeping = clock_->sleep(delay);
    co_await std::move(sleeping);
    // Between attempts no cancel token is registered, so stop finds nothing to cancel. This check
    // is what makes a pause during the sleep take effect.
    if (live_ && live_->user_paused(id)) {
      logging::info("sync", "once: folder paused while waiting for attach, stopping", {{"op", op_word(op)}});
      co_return report(ctx, op, std::unexpected(sync_engine::SyncError{sync_engine::SyncError::Kind::Cancelled, {}, std::nullopt}));
    }
  }
}

// One complete engine run. Without a store it starts from an empty base, and nothing is saved or
// stamped afterwards.
asio::awaitable<std::expected<sync_engine::SyncSummary, sync_engine::SyncError>> SyncOnce::attempt(
    const FolderCtx& ctx, OnceOp op, std::shared_ptr<sync_engine::SyncRemote> remote) {
  sync_once::RunState state;
  if (store_) {
    auto loading = sync_once::load_run_state(store_, ctx.sync_folder_id);
    state = co_await std::move(loading);
  }
  sync_engine::SyncBase& base = state.base;
  const std::optional<std::uint64_t>& limit = state.limit;
  auto options = sync_engine::SyncOptions::make(ctx.device_id, ctx.sync_folder_id, direction_of(op));
  // A limit learned by an earlier run replaces the default, even one learned by the previous
  // attempt of this same request, since each attempt reloads the state.
  if (limit) options.max_project_bytes = *limit;
  options.mux = device_mux::current();
  if (store_) options.parked = sync_engine::store_park_book(store_, ctx.sync_folder_id);
  sync_engine::SyncEngine engine(ctx.root, options, remote, clock_);
  const std::string id = ctx.sync_folder_id;
  const std::string project = ctx.project_id;
  const Direction dir = direction_of(op);
  // The callbacks hold the service itself, so it stays alive as long as the engine may call them.
  auto self = shared_from_this();
  engine.on_progress([self, id, project, dir](sync_engine::Progress p) {
    self->emit(SyncEvent{SyncEvent::FolderProgress{id, project, dir, {p.files_done, p.files_total, p.bytes_done, p.bytes_total}}});
  });
  engine.on_conflict([self, id](const sync_engine::ConflictInfo& c) {
    self->emit(SyncEvent{SyncEvent::Conflict{id, std::nullopt, std::nullopt, c.path, c.copy_path, c.copy_side, c.requires_confirm}});
  });
  {
    // From here until the erase below, stop and stop_all can reach this run.
    std::lock_guard lock(running_m_);
    engines_.insert_or_assign(id, engine.cancel_token());
  }
  auto running = engine.run(base);
  auto r = co_await std::move(running);
  {
    std::lock_guard lock(running_m_);
    engines_.erase(id);
  }
  if (store_) {
    // Saved after a failed run too, together with any limit the engine learned. The base is moved
    // away, so nothing below may read it.
    auto saving = sync_once::save_run_state(store_, id, std::move(base), engine.learned_limit());
    // A failed save is only logged; the run's own result stands.
    if (auto w = co_await std::move(saving); !w) logging::warn("sync", "once: base not saved: " + w.error().message);
  }
  // Only a successful run gets this far. The stamp is what finish_first_uploads reads to tell that
  // a folder's first upload is finished.
  if (r && store_) {
    auto reporting = sync_skipped::after_full_run(store_, id, remote, r->skipped);
    co_await std::move(reporting);
    // A synced commit: on the blocking pool, like the base's.
    auto stamping = rt::spawn_blocking([store = store_, id, at = timefmt::rfc3339_seconds(clock_->now_ms())] {
      auto locked = store->lock();
      write_synced_at(*locked, id, at);
    });
    co_await std::move(stamping);
  }
  co_return r;
}

// Copies the token out under the lock and cancels the copy, which therefore has to share its state
// with the engine's token. A folder with no engine running is left alone.
void SyncOnce::stop(const std::string& sync_folder_id) {
  std::optional<rt::CancelToken> token;
  {
    std::lock_guard lock(running_m_);
    if (auto it = engines_.find(sync_folder_id); it != engines_.end()) token = it->second;
  }
  // Cancelling wakes the run's waiters: never under the lock.
  if (token) token->cancel();
}

void SyncOnce::stop_all() {
  std::vector<rt::CancelToken> tokens;
  {
    std::lock_guard lock(running_m_);
    for (const auto& [_, t] : engines_) tokens.push_back(t);
  }
  for (const rt::CancelToken& t : tokens) t.cancel();
}

// The event and the returned value carry the same code, so a listener and the caller see the same
// end.
std::expected<OnceOutcome, OnceFailure> SyncOnce::report(const FolderCtx& ctx, OnceOp op,
                                                         std::expected<sync_engine::SyncSummary, sync_engine::SyncError> r) {
  const Direction dir = direction_of(op);
  if (r) {
    logging::info("sync", "once: done",
                  {{"op", op_word(op)},
                   {"pushed", static_cast<unsigned long>(r->pushed)},
                   {"pulled", static_cast<unsigned long>(r->pulled)},
                   {"conflicts", static_cast<unsigned long>(r->conflicts.size())},
                   {"failed", static_cast<unsigned long>(r->failed)},
                   {"left_out", static_cast<unsigned long>(r->skipped.count())}});
    emit(SyncEvent{SyncEvent::FolderDone{
        ctx.sync_folder_id, ctx.project_id, dir, {r->pushed, r->pulled, r->deleted, r->bytes, r->conflicts.size()}}});
    // The notices follow FolderDone and read the skipped paths, so they must come before the
    // summary is moved into the outcome.
    for (SyncEvent& notice : left_out_notices(ctx.sync_folder_id, r->skipped)) emit(std::move(notice));
    OnceOutcome out;
    out.route = "tier_a";
    out.summary = std::move(*r);
    return out;
  }
  const sync_engine::SyncError& e = r.error();
  // Gets a code of its own with structured details when the error has them; all other kinds become
  // SYNC_FAILED with the reason as message.
  if (e.kind == sync_engine::SyncError::Kind::ProjectTooLarge) {
    std::optional<json::Value> details;
    if (e.too_large) details = e.too_large->serialize();
    emit(SyncEvent{SyncEvent::FolderFailed{ctx.sync_folder_id, ctx.project_id, dir, {"PROJECT_TOO_LARGE", {}, details}}});
    return std::unexpected(OnceFailure{"PROJECT_TOO_LARGE", {}, details});
  }
  const std::string reason = e.reason();
  logging::warn("sync", "once: failed", {{"op", op_word(op)}, {"reason", reason}});
  emit(SyncEvent{SyncEvent::FolderFailed{ctx.sync_folder_id, ctx.project_id, dir, {"SYNC_FAILED", reason, {}}}});
  return std::unexpected(OnceFailure{"SYNC_FAILED", reason, {}});
}

// Starts uploads without waiting for them; the returned ids say which were started, not which
// succeeded.
std::vector<std::string> SyncOnce::finish_first_uploads() {
  std::vector<std::string> started;
  if (!live_) return started;
  for (const LiveFolderStatus& st : live_->status()) {
    if (st.state != FolderSyncState::Offline || st.reason != "mode_manual") continue;
    std::optional<std::string> at;
    // Without a store no stamp can be found, so such a folder counts as never uploaded.
    if (store_) {
      auto locked = store_->lock();
      at = read_synced_at(*locked, st.sync_folder_id);
    }
    if (at) continue;
    {
      std::lock_guard lock(running_m_);
      // Only an early skip. If another run is admitted between this check and the spawned one, run
      // refuses the later with SYNC_BUSY.
      if (running_.contains(st.sync_folder_id)) continue;
    }
    logging::info("sync", "once: manual folder never finished its first upload, uploading now");
    started.push_back(st.sync_folder_id);
    // Everything is passed as an argument, because parameters are kept in the coroutine's frame
    // while captures would die with this temporary closure.
    rt::spawn([](std::shared_ptr<SyncOnce> self, std::string id) -> asio::awaitable<void> {
      auto running = self->run(id, OnceOp::Push, sync_once::kFirstUploadWait);
      (void)co_await std::move(running);
    }(shared_from_this(), st.sync_folder_id));
  }
  return started;
}

asio::awaitable<std::optional<std::uint64_t>> SyncOnce::behind(std::string id) {
  // Taken before the peek, so the cached count ages from when the question was asked, not from
  // when the answer came.
  const std::int64_t at = clock_->mono_ms();
  std::optional<sync_peek::PeekOutcome> outcome = peek_.fresh(id, at);
  if (!outcome) {
    auto asking = device_id_();
    std::optional<std::string> device = co_await std::move(asking);
    if (!device) co_return std::nullopt;
    std::optional<std::uint64_t> cursor;
    if (store_) {
      auto reading = store_->run([&](store::Store& s) { return read_cursor(s, id); });
      cursor = co_await std::move(reading);
    }
    if (!cursor) {
      // Having no cursor is cached like an answer, whereas a failed or timed-out peek returns
      // before the put and is tried again on the next call.
      outcome = sync_peek::Unknown{"no_cursor"};
    } else {
      // The peek runs as a task of its own so that the time limit never cancels a channel read
      // in the middle; at the limit it is stopped, which drops its connection, and the check
      // waits for it to end.
      using PeekResult = std::expected<sync_peek::PeekOutcome, sync_engine::SyncError>;
      // Shared between this coroutine and the peek's task, so the result has a place to land
      // whichever of the two ends first.
      auto cell = std::make_shared<rt::OnceCell<PeekResult>>();
      rt::CancelToken stop;
      rt::spawn([](std::shared_ptr<sync_engine::SyncRemote> remote, std::string device, std::string id, std::string cursor,
                   rt::CancelToken stop, std::shared_ptr<rt::OnceCell<PeekResult>> cell) -> asio::awaitable<void> {
        auto peeking = sync_peek::peek_inner(*remote, device, id, cursor, stop);
        cell->set(co_await std::move(peeking));
      }(remote_for_(id), *device, id, std::to_string(*cursor), stop, cell));
      using namespace asio::experimental::awaitable_operators;
      // The first side to finish cancels the other. Index 0 is the cell, index 1 the 20 s sleep;
      // only the wait on the cell is cancelled, not the peek filling it.
      auto racing = cell->wait() || clock_->sleep(std::chrono::seconds(20));
      auto raced = co_await std::move(racing);
      const bool in_time = raced.index() == 0 && std::get<0>(raced);
      if (!in_time) {
        stop.cancel();
        auto ending = cell->wait();
        co_await std::move(ending);
      }
      // After the limit the result counts as a timeout, even if the peek produced a count while it
      // was being stopped.
      PeekResult r = in_time ? *std::get<0>(raced)
                             : PeekResult(std::unexpected(sync_engine::SyncError{sync_engine::SyncError::Kind::OpenChannel,
                                                                                 "peek_timeout", std::nullopt}));
      if (!r) {
        logging::info("sync", "peek failed", {{"reason", r.error().reason()}});
        co_return std::nullopt;
      }
      outcome = std::move(*r);
    }
    peek_.put(id, *outcome, at);
  }
  if (auto* c = std::get_if<sync_peek::Count>(&*outcome)) {
    // Also done for a cached count, so the sessions are given the numbers again at each call.
    if (c->by_session && live_ && live_->sessions()) live_->sessions()->set_behind(id, *c->by_session);
    co_return c->changes;
  }
  co_return std::nullopt;
}

}  // namespace sync_live
