// The session sync book's updates and its view.

#include "sync_live/session_book.h"

#include "time/rfc3339.h"

namespace sync_live {

// Keeps a record per folder and session in memory and turns it into a status on request. Two
// counts are set separately, changes still behind and changes now arriving, and the view adds them
// up; a stored failure reason outranks both. Updates and views take the same mutex, so a view sees
// a folder between updates, not halfway through one.
bool is_session_id(std::string_view id) { return id.starts_with("ses_"); }

SessionBook::SessionBook(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

std::string SessionBook::now() const { return timefmt::rfc3339_seconds(clock_->now_ms()); }

// Creates the folder and the session when they are missing. The caller must hold the mutex, both
// for the lookup and for as long as it uses the reference.
SessionBook::Rec& SessionBook::rec(std::string_view folder, std::string_view session_id) {
  auto f = folders_.find(folder);
  if (f == folders_.end()) f = folders_.emplace(std::string(folder), Sessions{}).first;
  auto s = f->second.find(session_id);
  if (s == f->second.end()) s = f->second.emplace(std::string(session_id), Rec{}).first;
  return s->second;
}

void SessionBook::set_behind(std::string_view folder, const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  std::lock_guard lock(m_);
  // Looked up with find so that resetting an unknown folder does not create it. Sessions missing
  // from `counts` keep their record, with a count of 0.
  if (auto f = folders_.find(folder); f != folders_.end()) {
    for (auto& [id, r] : f->second) r.behind = 0;
  }
  for (const auto& [id, n] : counts) {
    if (is_session_id(id)) rec(folder, id).behind = n;
  }
}

void SessionBook::set_incoming(std::string_view folder, const std::map<std::string, std::uint64_t>& counts) {
  std::lock_guard lock(m_);
  if (auto f = folders_.find(folder); f != folders_.end()) {
    for (auto& [id, r] : f->second) r.incoming = 0;
  }
  for (const auto& [id, n] : counts) {
    if (is_session_id(id)) rec(folder, id).incoming = n;
  }
}

// Only the arriving count is cleared; what is behind is still to be pulled.
void SessionBook::connection_dropped(std::string_view folder) {
  std::lock_guard lock(m_);
  if (auto f = folders_.find(folder); f != folders_.end()) {
    for (auto& [id, r] : f->second) r.incoming = 0;
  }
}

// Clears the failure and stamps the time but leaves both counts alone, so the session can still
// show as pending.
void SessionBook::applied(std::string_view folder, std::string_view session_id) {
  if (!is_session_id(session_id)) return;
  std::lock_guard lock(m_);
  Rec& r = rec(folder, session_id);
  r.reason.reset();
  r.last_synced_at = now();
}

void SessionBook::folder_synced(std::string_view folder) {
  std::lock_guard lock(m_);
  auto f = folders_.find(folder);
  if (f == folders_.end()) return;
  const std::string at = now();
  for (auto& [id, r] : f->second) {
    // A session that was neither behind nor failed keeps its older time, since this sync brought
    // it nothing. The arriving count is not touched.
    if (r.behind != 0 || r.reason) {
      r.last_synced_at = at;
      r.behind = 0;
    }
    r.reason.reset();
  }
}

void SessionBook::session_result(std::string_view folder, std::string_view session_id,
                                 std::optional<std::string> failure) {
  if (!is_session_id(session_id)) return;
  std::lock_guard lock(m_);
  Rec& r = rec(folder, session_id);
  // A failure keeps the behind count and the last good time, so the view can show both beside the
  // reason.
  if (failure) {
    r.reason = std::move(failure);
    return;
  }
  r.reason.reset();
  r.behind = 0;
  r.last_synced_at = now();
}

void SessionBook::remove_folder(std::string_view folder) {
  std::lock_guard lock(m_);
  if (auto f = folders_.find(folder); f != folders_.end()) folders_.erase(f);
}

std::vector<SessionSyncView> SessionBook::view(std::string_view folder) const {
  std::lock_guard lock(m_);
  std::vector<SessionSyncView> out;
  auto f = folders_.find(folder);
  if (f == folders_.end()) return out;
  for (const auto& [id, r] : f->second) {
    SessionSyncView v;
    v.session_id = id;
    v.pending = r.behind + r.incoming;
    // With 3 behind and 2 arriving, pending is 5 and the state is Pending; with a reason set it is
    // Failed, and pending still says 5.
    v.state = r.reason ? SessionSyncState::Failed : v.pending > 0 ? SessionSyncState::Pending : SessionSyncState::Synced;
    v.last_synced_at = r.last_synced_at;
    v.reason = r.reason;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace sync_live
