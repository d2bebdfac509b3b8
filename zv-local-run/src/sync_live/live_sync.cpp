// The live sync manager: refreshes from the server's folder listing, the rules for starting a
// folder's task, suspension for exclusive runs, and stopping everything.

#include "sync_live/live_sync.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "device_mux/device_mux.h"
#include "devices/devices.h"
#include "json/members.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "time/rfc3339.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace sync_live {

namespace asio = boost::asio;

namespace {

// Keeps one entry per sync folder and decides when its task runs. A periodic loop calls refresh(),
// which turns the server's listing into a mode for each folder and passes it to apply(), the place
// where start_task() is reached. Pausing and the release of a suspension go through apply() too,
// so they obey the same rules. Entries are guarded by folders_m_, and the counter stops_ lets a
// refresh notice that stop_all() ran while it was awaiting an answer. Cancelling a task only asks
// it to end; suspend() is the one that waits for the end.
constexpr std::string_view kLog = "sync";

// Sets `ended` on both the normal and the throwing path, because suspend() waits on it and a task
// that threw would otherwise leave it waiting forever. The task and its arguments are taken by
// value so that they live in this coroutine's frame while it runs detached.
asio::awaitable<void> run_and_mark(FolderTask task, FolderTaskArgs args, std::shared_ptr<rt::OnceCell<bool>> ended) {
  try {
    auto running = task(std::move(args));
    co_await std::move(running);
  } catch (...) {
    ended->set(true);
    throw;
  }
  ended->set(true);
}

bool finished(const std::shared_ptr<rt::OnceCell<bool>>& ended) { return ended->get() != nullptr; }

}  // namespace

// ---- SuspendGuard

SuspendGuard::SuspendGuard(std::string sync_folder_id, std::shared_ptr<LiveSync> manager, bool was_live)
    : sync_folder_id_(std::move(sync_folder_id)), manager_(std::move(manager)), was_live_(was_live) {}

// Moving leaves the source's manager_ null, so its destructor releases nothing and each suspension
// is released once.
SuspendGuard::SuspendGuard(SuspendGuard&& o) noexcept
    : sync_folder_id_(std::move(o.sync_folder_id_)), manager_(std::move(o.manager_)), was_live_(o.was_live_) {}

// The folder already held is released before the new one is taken over; otherwise its count would
// never go down.
SuspendGuard& SuspendGuard::operator=(SuspendGuard&& o) noexcept {
  if (this != &o) {
    if (manager_) manager_->release(sync_folder_id_);
    sync_folder_id_ = std::move(o.sync_folder_id_);
    manager_ = std::move(o.manager_);
    was_live_ = o.was_live_;
  }
  return *this;
}

// The release locks folders_m_ and may start the task again, so a guard must not be destroyed by
// code that holds that mutex.
SuspendGuard::~SuspendGuard() {
  if (manager_) manager_->release(sync_folder_id_);
}

void SuspendGuard::resync_on_resume() {
  if (manager_) manager_->set_resync(sync_folder_id_);
}

// ---- LiveSync

std::shared_ptr<LiveSync> LiveSync::create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                           std::shared_ptr<devices::Devices> devices,
                                           std::shared_ptr<store::SharedStore> store, RemoteFor remote_for,
                                           FolderTask folder_task, std::shared_ptr<rt::Clock> clock) {
  return std::shared_ptr<LiveSync>(new LiveSync(std::move(zorvick), std::move(devices), std::move(store),
                                                std::move(remote_for), std::move(folder_task), std::move(clock)));
}

LiveSync::LiveSync(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<devices::Devices> devices,
                   std::shared_ptr<store::SharedStore> store, RemoteFor remote_for, FolderTask folder_task,
                   std::shared_ptr<rt::Clock> clock)
    : zorvick_(std::move(zorvick)),
      devices_(std::move(devices)),
      store_(std::move(store)),
      remote_for_(std::move(remote_for)),
      folder_task_(std::move(folder_task)),
      clock_(std::move(clock)),
      sessions_(std::make_shared<SessionBook>(clock_)) {}

// refresh() hands the sender over only when it creates an entry, so it should be set before the
// first refresh.
void LiveSync::set_events(rt::Sender<SyncEvent> events) {
  std::lock_guard lock(events_m_);
  events_ = std::move(events);
}

std::optional<std::string> LiveSync::device_id() const {
  std::lock_guard lock(device_m_);
  return device_id_;
}

void LiveSync::start_periodic() {
  Running r{rt::CancelToken(), std::make_shared<rt::OnceCell<bool>>()};
  {
    std::lock_guard lock(periodic_m_);
    // Counted even when the loop is already running, so that a refresh that found no token can
    // tell a sign-in came meanwhile.
    ++sign_ins_;
    if (periodic_ && !finished(periodic_->ended)) return;
    periodic_ = r;
  }
  // Started outside the lock: the loop's first refresh may stop everything, which takes it.
  // A stop_all() that comes in between cancels the token before the loop looks at it.
  FolderTask loop = [weak = weak_from_this(), clock = clock_, epoch = stops()](FolderTaskArgs args) {
    return periodic(weak, args.cancel, clock, epoch);
  };
  FolderTaskArgs args;
  args.cancel = r.cancel;
  rt::spawn(run_and_mark(std::move(loop), std::move(args), r.ended));
}

// Holds the manager weakly, so a sleeping loop does not keep it alive. The epoch stays that of the
// loop's start, so no refresh made here can start folders after a later stop_all().
asio::awaitable<void> LiveSync::periodic(std::weak_ptr<LiveSync> weak, rt::CancelToken stop,
                                         std::shared_ptr<rt::Clock> clock, std::uint64_t epoch) {
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || stop.is_cancelled()) co_return;
      auto refreshing = self->refresh(false, epoch);
      co_await std::move(refreshing);
    }
    auto sleeping = rt::sleep_or_cancel(stop, *clock, std::chrono::duration_cast<rt::Millis>(kRefreshEvery));
    if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return;
  }
}

// Gives nothing when the request fails, the status is not 200 or the member is missing; refresh()
// then keeps the mode the folder had.
asio::awaitable<std::optional<std::string>> LiveSync::effective_mode(const std::string& project_id) {
  auto sending = zorvick_->send(zorvick::Method::Get, "/v1/sync/settings?project_id=" + zorvick::query_value(project_id),
                                std::nullopt, {});
  auto answer = co_await std::move(sending);
  if (!answer || answer->status != 200) co_return std::nullopt;
  const std::string* mode = json::string_member(answer->body, "effective_mode");
  if (!mode) co_return std::nullopt;
  co_return *mode;
}

std::uint64_t LiveSync::stops() const {
  std::lock_guard lock(folders_m_);
  return stops_;
}

asio::awaitable<void> LiveSync::refresh(bool force, std::optional<std::uint64_t> epoch) {
  // Read before waiting for the gate, so a stop during that wait counts too. With 4 read here and
  // one stop_all() since, stops_ is 5 and no folder is started.
  const std::uint64_t began = epoch.value_or(stops());
  auto locking = gate_.lock();
  auto permit = co_await std::move(locking);

  // Without a token live sync stops, unless a sign-in came while it was asked for: that one
  // kept this task running, so the look is made again with its token.
  for (;;) {
    std::uint64_t sign_ins = 0;
    {
      std::lock_guard lock(periodic_m_);
      // Must be read before the token is asked for. If 3 is read and start_periodic() makes it 4
      // during the request, the stop is refused and the token is asked for again.
      sign_ins = sign_ins_;
    }
    auto asking = zorvick_->quovanta_token();
    auto token = co_await std::move(asking);
    if (token) break;
    if (stop_all_unless_signed_in("signed_out", sign_ins)) co_return;
  }
  auto current = devices::current_device(devices_, zorvick_);
  auto device = co_await std::move(current);
  {
    std::lock_guard lock(device_m_);
    device_id_ = device;
  }
  if (!device) co_return;
  auto listing = devices_->list_sync_folders(zorvick_);
  auto listed = co_await std::move(listing);
  if (!listed) {
    logging::info(kLog, "live: folders not listed", {{"code", listed.error().code()}});
    co_return;
  }

  // Each project is asked for once per refresh, and a failed answer is remembered as well.
  std::map<std::string, std::optional<std::string>> modes;
  std::unordered_set<std::string> seen;
  for (const auto& folder : *listed) {
    auto looking = devices::stored_folder_path(devices_, zorvick_, folder.sync_folder_id);
    auto root = co_await std::move(looking);
    std::error_code ec;
    // A folder skipped here is not marked as seen, so the last loop cancels its task and drops its
    // entry.
    if (!root || !std::filesystem::is_directory(*root, ec)) continue;
    auto m = modes.find(folder.project_id);
    if (m == modes.end()) {
      auto reading = effective_mode(folder.project_id);
      auto mode = co_await std::move(reading);
      m = modes.emplace(folder.project_id, std::move(mode)).first;
    }
    const std::optional<std::string>& effective = m->second;
    seen.insert(folder.sync_folder_id);

    // Taken after the last co_await of the iteration, so the mutex is never held while the
    // coroutine is suspended.
    std::lock_guard lock(folders_m_);
    // Stopped while the server answered (a sign-out, a shutdown): nothing of it starts now.
    if (stops_ != began) {
      logging::info(kLog, "live: stopped while the folders were listed; none started");
      co_return;
    }
    auto [it, fresh] = folders_.try_emplace(folder.sync_folder_id);
    Entry& e = it->second;
    if (fresh) {
      e.project_id = folder.project_id;
      std::lock_guard elock(events_m_);
      e.shared = std::make_shared<FolderShared>(folder.sync_folder_id, folder.project_id, events_, clock_);
    }
    // A running task keeps the root it was started with; a changed one applies from the next
    // start.
    e.root = *root;
    bool folder_force = false;
    const bool paused_state = e.shared->state() == FolderSyncState::Paused;
    // A pause for "conflict" does not count as the user's pause and falls through to the project's
    // mode. When that is "auto", a folder in the Paused state needs force, since apply() would
    // otherwise leave it alone. With the mode unknown, the entry keeps its own, which is Manual
    // for a new one.
    if (folder.status == "paused" && folder.pause_reason != "conflict") {
      e.mode = Mode::Paused;
    } else if (effective == "auto") {
      e.mode = Mode::Live;
      folder_force = paused_state;
    } else if (effective) {
      e.mode = Mode::Manual;
    } else if (e.mode == Mode::Live) {
      folder_force = paused_state;
    }
    apply(it->first, e, force || folder_force);
  }

  std::lock_guard lock(folders_m_);
  if (stops_ != began) co_return;
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.task) it->second.task->cancel.cancel();
    it = folders_.erase(it);
  }
}

// Brings the task in line with the entry's mode. Force skips only the state checks: it never
// overrides a suspension or starts a second task beside a running one.
void LiveSync::apply(const std::string& id, Entry& e, bool force) {
  if (e.mode != Mode::Live) {
    if (e.task) {
      e.task->cancel.cancel();
      e.task.reset();
    }
    // While suspended the state is left alone; release() calls this again and sets it then.
    if (e.suspended == 0) {
      if (e.mode == Mode::Paused) {
        e.shared->set_state(FolderSyncState::Paused, "user");
      } else {
        e.shared->set_state(FolderSyncState::Offline, "mode_manual");
      }
    }
    return;
  }
  if (e.suspended != 0) return;
  if (e.task && !finished(e.task->ended)) return;
  if (!force) {
    LiveFolderStatus st = e.shared->status();
    auto since = timefmt::parse_rfc3339_ms(st.since);
    // An unreadable time counts as waited. With "tier_a_only" set 20 minutes ago, 1,200,000 ms is
    // below 1,800,000 and the folder stays stopped; after 31 minutes, 1,860,000 ms lets it start.
    const bool waited = !since || clock_->now_ms() - *since >= kTierARetryMs;
    const bool tier_a_only = st.reason == "tier_a_only";
    if (st.state == FolderSyncState::Paused) return;
    if (st.state == FolderSyncState::Error && !(tier_a_only && waited)) return;
    if (st.state == FolderSyncState::Offline && st.reason == "local_only") return;
    if (st.state == FolderSyncState::Offline && tier_a_only && !waited) return;
  }
  start_task(id, e);
}

// Does nothing without a device id or a folder task, and the resync flag then stays set for a
// later start.
void LiveSync::start_task(const std::string& id, Entry& e) {
  auto device = device_id();
  if (!device || !folder_task_) return;
  FolderTaskArgs args;
  args.options = LiveOptions::make(*device, id, e.project_id);
  args.options.mux = device_mux::current();
  args.root = e.root;
  args.remote = remote_for_ ? remote_for_(id) : nullptr;
  args.store = store_;
  args.shared = e.shared;
  args.sessions = sessions_;
  args.resync = e.resync;
  e.resync = false;
  // The token is copied before args is moved into the task, so the entry can still cancel it.
  Running r{args.cancel, std::make_shared<rt::OnceCell<bool>>()};
  rt::spawn(run_and_mark(folder_task_, std::move(args), r.ended));
  e.task = std::move(r);
}

// Forced, because a resumed folder is still in the Paused state. The mode holds until a refresh
// derives another from the server.
void LiveSync::set_paused(const std::string& id, bool paused) {
  std::lock_guard lock(folders_m_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return;
  it->second.mode = paused ? Mode::Paused : Mode::Live;
  apply(it->first, it->second, true);
}

bool LiveSync::user_paused(const std::string& id) const {
  std::lock_guard lock(folders_m_);
  auto it = folders_.find(id);
  return it != folders_.end() && it->second.mode == Mode::Paused;
}

void LiveSync::remove(const std::string& id) {
  std::shared_ptr<FolderShared> shared;
  {
    std::lock_guard lock(folders_m_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return;
    if (it->second.task) it->second.task->cancel.cancel();
    shared = it->second.shared;
    folders_.erase(it);
  }
  // Set after the lock is released; the local pointer keeps the state alive though the entry is
  // gone.
  shared->set_state(FolderSyncState::Offline, "unauthorized");
}

std::shared_ptr<FolderShared> LiveSync::shared(const std::string& id) const {
  std::lock_guard lock(folders_m_);
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : it->second.shared;
}

std::vector<LiveFolderStatus> LiveSync::status() const {
  std::vector<LiveFolderStatus> out;
  {
    std::lock_guard lock(folders_m_);
    for (const auto& [id, e] : folders_) out.push_back(e.shared->status());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sync_folder_id < b.sync_folder_id; });
  return out;
}

void LiveSync::stop_all(const std::string& reason) { stop_all_unless_signed_in(reason, std::nullopt); }

bool LiveSync::stop_all_unless_signed_in(const std::string& reason, std::optional<std::uint64_t> sign_ins) {
  {
    std::lock_guard lock(periodic_m_);
    if (sign_ins && sign_ins_ != *sign_ins) return false;
    if (periodic_) periodic_->cancel.cancel();
    periodic_.reset();
  }
  std::lock_guard lock(folders_m_);
  // Raised under the same lock that clears the entries, so a refresh in progress cannot add one
  // afterwards unnoticed.
  ++stops_;
  for (auto& [id, e] : folders_) {
    if (e.task) e.task->cancel.cancel();
    e.shared->set_state(FolderSyncState::Offline, reason);
  }
  folders_.clear();
  return true;
}

asio::awaitable<std::optional<SuspendGuard>> LiveSync::suspend(const std::string& id) {
  auto self = shared_from_this();
  std::optional<Running> task;
  bool was_live = false;
  {
    std::lock_guard lock(folders_m_);
    auto it = folders_.find(id);
    if (it == folders_.end()) co_return std::nullopt;
    Entry& e = it->second;
    // Raised before the wait, so apply() cannot start a new task while the old one is ending.
    ++e.suspended;
    auto st = e.shared->state();
    was_live = st == FolderSyncState::Syncing || st == FolderSyncState::Synced;
    task = std::move(e.task);
    // A moved-from optional still holds a value, so without the reset finished() would be given a
    // null `ended`.
    e.task.reset();
  }
  if (task) {
    task->cancel.cancel();
    auto waiting = task->ended->wait();
    co_await std::move(waiting);
    // Looked up again because the entry may have been removed during the wait.
    if (auto shared = this->shared(id)) shared->set_state(FolderSyncState::Offline, "suspended");
  }
  co_return SuspendGuard(id, std::move(self), was_live);
}

void LiveSync::release(const std::string& id) {
  std::lock_guard lock(folders_m_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return;
  Entry& e = it->second;
  const std::uint32_t before = e.suspended;
  // The entry may have been dropped and created anew with a count of 0, so the unsigned count must
  // not wrap. With two guards, the first release goes from 2 to 1 and starts nothing; the second
  // applies the mode.
  if (e.suspended > 0) --e.suspended;
  if (before <= 1) apply(it->first, e, true);
}

// The flag stays on the entry until start_task() passes it on and clears it, so it affects one
// start.
void LiveSync::set_resync(const std::string& id) {
  std::lock_guard lock(folders_m_);
  if (auto it = folders_.find(id); it != folders_.end()) it->second.resync = true;
}

}  // namespace sync_live
