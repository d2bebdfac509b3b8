// A live folder's shared record: state changes with their events, and the flush handshake.

#include "sync_live/folder_shared.h"

#include "logging/log.h"
#include "rt/select.h"
#include "sync_engine/path_tag.h"
#include "time/rfc3339.h"

namespace sync_live {

namespace {

// Holds what a folder's task publishes and carries flush requests to it. State, cursor and times
// share one mutex, while the command sender and the event queue have their own, so sending on
// either does not hold up readers of the status. `set_state` records a change first, then logs and
// emits it; `flush` sends a command and waits for its answer or the time limit.
std::string_view state_name(FolderSyncState s) {
  switch (s) {
    case FolderSyncState::Offline: return "Offline";
    case FolderSyncState::Connecting: return "Connecting";
    case FolderSyncState::Syncing: return "Syncing";
    case FolderSyncState::Synced: return "Synced";
    case FolderSyncState::Paused: return "Paused";
    case FolderSyncState::Error: return "Error";
  }
  return "Offline";
}

bool is_live(FolderSyncState s) { return s == FolderSyncState::Syncing || s == FolderSyncState::Synced; }

}  // namespace

// `since_` reads the member `clock_`, as the parameter has been moved from by then; this relies on
// `clock_` being declared before `since_`.
FolderShared::FolderShared(std::string sync_folder_id, std::string project_id,
                           std::optional<rt::Sender<SyncEvent>> events, std::shared_ptr<rt::Clock> clock)
    : sync_folder_id_(std::move(sync_folder_id)),
      project_id_(std::move(project_id)),
      clock_(std::move(clock)),
      since_(timefmt::rfc3339_seconds(clock_->now_ms())),
      events_(std::move(events)) {}

void FolderShared::set_state(FolderSyncState state, std::optional<std::string> reason) {
  std::string since;
  {
    std::lock_guard lock(m_);
    if (state_ == state && reason_ == reason) return;
    // A folder that drops to Offline and returns to Syncing must be marked caught up again; going
    // from Syncing to Synced keeps the mark.
    if (!is_live(state)) caught_up_once_ = false;
    state_ = state;
    reason_ = reason;
    since_ = timefmt::rfc3339_seconds(clock_->now_ms());
    // Copied under the lock, so the event carries the time of this change even if another follows
    // before it is sent.
    since = since_;
  }
  logging::info("sync", "live sync state",
                {{"folder", sync_engine::path_tag(sync_folder_id_)},
                 {"state", state_name(state)},
                 {"reason", reason.value_or("")}});
  emit(SyncEvent{SyncEvent::State{sync_folder_id_, project_id_, state, std::move(since), std::move(reason)}});
}

FolderSyncState FolderShared::state() const {
  std::lock_guard lock(m_);
  return state_;
}

LiveFolderStatus FolderShared::status() const {
  std::lock_guard lock(m_);
  return LiveFolderStatus{sync_folder_id_, project_id_, state_, since_, reason_, cursor_, last_synced_at_};
}

bool FolderShared::caught_up() const {
  std::lock_guard lock(m_);
  return caught_up_once_ && is_live(state_);
}

void FolderShared::set_cursor(std::optional<std::string> cursor) {
  std::lock_guard lock(m_);
  cursor_ = std::move(cursor);
}

void FolderShared::set_synced_at(std::optional<std::string> at) {
  std::lock_guard lock(m_);
  last_synced_at_ = std::move(at);
}

void FolderShared::set_caught_up_once(bool caught_up) {
  std::lock_guard lock(m_);
  caught_up_once_ = caught_up;
}

void FolderShared::set_cmd(std::optional<rt::Sender<Cmd>> cmd) {
  std::lock_guard lock(cmd_m_);
  cmd_ = std::move(cmd);
}

void FolderShared::emit(SyncEvent event) const {
  std::lock_guard lock(events_m_);
  if (events_) events_->send(std::move(event));
}

boost::asio::awaitable<bool> FolderShared::flush(std::chrono::milliseconds limit) {
  std::shared_ptr<rt::OnceCell<bool>> answer;
  {
    std::lock_guard lock(cmd_m_);
    if (!cmd_) co_return false;
    Cmd::Flush flush;
    // The cell is taken before the command is moved into the queue; afterwards `flush` no longer
    // owns the reply.
    answer = flush.reply.cell();
    if (!cmd_->send(Cmd{std::move(flush)})) co_return false;
  }
  auto waiting = answer->wait();
  auto timer = clock_->sleep(limit);
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other. Giving up at the limit does not recall the
  // command, and a late answer still finds a valid cell because the reply shares its ownership.
  auto race = std::move(waiting) || std::move(timer);
  auto r = co_await std::move(race);
  // Index 0 is the answer; anything else means that the time ran out first.
  if (r.index() != 0) co_return false;
  // This can also be false: the task may answer so, and a command dropped unanswered does.
  co_return *std::get<0>(r);
}

}  // namespace sync_live
