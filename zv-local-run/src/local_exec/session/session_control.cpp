// Looking at and acting on the table of active sessions and the standby connections: status
// rows, the exec-record counters, cancel, the stop of one session, sign-out and shutdown,
// revoke and the kick that wakes offline channels.

#include <algorithm>

#include "chan/channel_log.h"
#include "local_exec/channel/channel_session.h"
#include "local_exec/display_path.h"
#include "local_exec/exec/executor.h"
#include "local_exec/folders/grant.h"
#include "local_exec/local_exec.h"
#include "local_exec/preview/preview_restarter.h"
#include "local_exec/session/exec_session.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "unicode/text.h"

namespace local_exec {

namespace asio = boost::asio;

// Reads and changes the table of active sessions, guarded by active_m_, together with the separate
// set of standby connections. The status calls build their rows and counts under that lock.
// Stopping takes an entry out of the table first and then winds its session down with the lock
// released. stop_all_with raises the stop count before it closes anything, and starts that
// remembered an earlier count can compare it with stops() to notice. Waking offline channels goes
// through the kick counter of each session.
SessionStatus status_of(const Active& entry, const std::filesystem::path& home) {
  SessionStatus st;
  st.session_id = entry.session->session_id();
  st.scope = entry.scope;
  auto [state, reason] = entry.session->state();
  st.state = state;
  st.reason = std::move(reason);
  const std::string home_text = unicode::utf8_lossy(home.native());
  for (const auto& r : entry.roots) st.roots.push_back(remote::display_path(r, home_text));
  if (entry.exec) {
    st.running = entry.exec->running();
    st.background = entry.exec->executor() ? entry.exec->executor()->running_background() : 0;
    st.requests = entry.exec->log();
  }
  return st;
}

std::vector<SessionStatus> LocalExec::status() const {
  std::vector<SessionStatus> rows;
  {
    std::lock_guard lock(active_m_);
    for (const auto& [_, a] : active_) {
      // Entries marked as dispatch get no row.
      if (!a.dispatch) rows.push_back(status_of(a, options_.home));
    }
  }
  const std::vector<std::string> standby = standbys_.keys();
  // The binary search relies on keys() coming back in sorted order.
  const auto has_standby = [&](const std::string& id) { return std::ranges::binary_search(standby, id); };
  // A stopped session keeps its row only while a standby connection exists for it.
  std::erase_if(rows, [&](const SessionStatus& r) { return r.state == ChannelState::Stopped && !has_standby(r.session_id); });
  for (const auto& id : standby) {
    // A session that already has a row keeps it; only a standby without one gets the made-up
    // offline row below.
    if (std::ranges::any_of(rows, [&](const SessionStatus& r) { return r.session_id == id; })) continue;
    SessionStatus row;
    row.session_id = id;
    row.state = ChannelState::Offline;
    row.reason = "needs_folder";
    rows.push_back(std::move(row));
  }
  std::ranges::stable_sort(rows, {}, &SessionStatus::session_id);
  return rows;
}

std::pair<std::uint64_t, std::uint64_t> LocalExec::exec_status() const {
  std::uint64_t connected = 0, background = 0;
  std::lock_guard lock(active_m_);
  for (const auto& [_, a] : active_) {
    // A dispatch entry counts only if its exec session has a recorder.
    if (a.dispatch && !(a.exec && a.exec->recorder())) continue;
    if (a.session->state().first == ChannelState::Connected) ++connected;
    // Background work is summed whether or not the channel is connected.
    if (a.exec && a.exec->executor()) background += a.exec->executor()->running_background();
  }
  return {connected, background};
}

// Acts on a session without removing it from the table. Without a request id every request is
// cancelled, but only where the entry has an exec session; otherwise nothing is cancelled. The
// second number stays 0 for entries without an exec session, even when their background work is
// told to end.
std::pair<std::uint64_t, std::uint64_t> LocalExec::stop(const std::string& session_id,
                                                        const std::optional<std::string>& request_id,
                                                        bool kill_background) {
  auto entry = active(session_id);
  if (!entry) return {0, 0};
  std::uint64_t cancelled = 0, killed = 0;
  if (entry->exec) {
    cancelled = request_id ? (entry->exec->cancel(*request_id) ? 1 : 0) : entry->exec->cancel_all();
    if (kill_background && entry->exec->executor()) {
      // Counted before the kill, as afterwards the number would no longer tell what was running.
      killed = entry->exec->executor()->running_background();
      entry->exec->executor()->kill_all_background();
    }
  } else {
    if (request_id) cancelled = entry->session->cancel(*request_id) ? 1 : 0;
    if (kill_background) entry->session->kill_all_background();
  }
  return {cancelled, killed};
}

// Removes the entry and ends its session, returning the session or null if there was no entry.
// Since the entry is taken out under the lock, a second call for the same id finds nothing and
// does not repeat the steps.
std::shared_ptr<channel::ChannelSession> LocalExec::stop_active(const std::string& session_id, bool kill_background,
                                                                const std::string& reason) {
  std::optional<Active> entry;
  {
    std::lock_guard lock(active_m_);
    auto it = active_.find(session_id);
    if (it == active_.end()) return nullptr;
    entry = std::move(it->second);
    active_.erase(it);
  }
  auto& s = *entry->session;
  const bool stopped = s.state().first == ChannelState::Stopped;
  // Set before the token is cancelled, so that whatever wakes on the cancel can already read the
  // reason. A session that had stopped earlier keeps its own.
  if (!stopped) s.set_host_stop(reason);
  entry->token.cancel();
  s.interrupt_running();
  if (auto mcp = s.mcp()) mcp->close_all();
  // Revoked or stopped with all the others: the session ends here, whether or not its channel
  // task gets to clean up before the helper exits.
  if (kill_background) s.end_session();
  if (!stopped) s.set_state_with(ChannelState::Stopped, reason, std::nullopt);
  return entry->session;
}

void LocalExec::set_files_token(std::optional<rt::CancelToken> token) {
  std::optional<rt::CancelToken> old;
  {
    std::lock_guard lock(files_m_);
    old = std::exchange(files_, std::move(token));
  }
  // The old token is swapped out under the lock and cancelled after it, so that nothing woken by
  // the cancel meets files_m_ still held.
  if (old) old->cancel();
}

void LocalExec::stop_files() { set_files_token(std::nullopt); }

// The number that a start remembers as its epoch: if it differs later, a stop of all sessions came
// in between.
std::uint64_t LocalExec::stops() const {
  std::lock_guard lock(active_m_);
  return stops_;
}

std::optional<Sensitive> LocalExec::policy_guard(const std::string& session_id) const {
  std::shared_ptr<RootsHolder> executor;
  {
    std::lock_guard lock(active_m_);
    auto it = active_.find(session_id);
    if (it == active_.end()) return std::nullopt;
    // Copying the pointer keeps the holder alive after the lock is released, even if the entry is
    // erased before the guard is read.
    executor = it->second.executor;
  }
  if (!executor) return std::nullopt;
  return executor->roots().guard();
}

void LocalExec::stop_all_with(const std::string& reason) {
  {
    // First, so that a start or standby whose lookups are still out finds it when it inserts.
    std::lock_guard lock(active_m_);
    ++stops_;
  }
  stop_files();
  need_folder_.clear();
  if (reason == "signed_out") preview_->clear();
  close_all_standby();
  {
    std::lock_guard lock(active_m_);
    // All sessions are marked in one pass before the first is stopped, so none is stopped while
    // another is still unmarked.
    for (const auto& [_, a] : active_) {
      if (a.exec) a.exec->set_going_away();
    }
  }
  // Goes over a list of ids because stop_active takes active_m_ itself and erases from the table.
  for (const auto& id : active_ids()) {
    // stop_active leaves a session that was already stopped with its old reason; setting the state
    // again puts this reason in its place.
    if (auto s = stop_active(id, true, reason)) s->set_state_with(ChannelState::Stopped, reason, std::nullopt);
  }
}

// Stops the session and its standby connection before removing the grant. If the removal fails,
// the error is returned with the session already stopped and the disconnected mark not set.
boost::asio::awaitable<std::expected<void, LocalExecError>> LocalExec::revoke(std::string session_id) {
  // Keeps this object alive while the coroutine is suspended.
  auto self = shared_from_this();
  stop_active(session_id, true, "revoked");
  if (auto conn = standbys_.remove(session_id)) conn->cancel.cancel();
  preview_->forget_session(session_id, true);
  auto removing = store_->run([&](store::Store& s) { return s.remove(grants::key_grant(session_id)).has_value(); });
  if (!co_await std::move(removing)) {
    co_return std::unexpected(LocalExecError::make("LOCAL_IO", "cannot remove grant"));
  }
  auto disconnecting = set_disconnected(session_id, true);
  co_await std::move(disconnecting);
  co_return std::expected<void, LocalExecError>{};
}

std::size_t LocalExec::kick_all(const std::string& why) {
  const auto wakes = [&](const channel::ChannelSession& s) {
    auto [state, reason] = s.state();
    if (state != ChannelState::Offline) return false;
    // A user's kick wakes every offline channel. Any other cause wakes only those offline for
    // "network" or "signed_out", so one waiting with "needs_folder" is left alone.
    return why == "user" || reason == "network" || reason == "signed_out";
  };
  // Chosen under the table's lock, woken after it: a woken channel may run at once.
  std::vector<std::shared_ptr<channel::ChannelSession>> woken;
  {
    std::lock_guard lock(active_m_);
    for (const auto& [_, a] : active_) {
      if (wakes(*a.session)) woken.push_back(a.session);
    }
  }
  for (auto& s : standbys_.sessions()) {
    if (wakes(*s)) woken.push_back(std::move(s));
  }
  // Only the change of the number matters to the waiting side; its value carries no meaning here.
  for (const auto& s : woken) s->kicks().modify([](std::uint64_t& v) { ++v; });
  if (woken.empty()) return 0;
  channel::log_event(options_.channel.log_dir, "-", "kick_all",
                     "why=" + why + " offline=" + std::to_string(woken.size()));
  return woken.size();
}

void LocalExec::close_all_standby() {
  for (const auto& id : standbys_.keys()) {
    if (auto conn = standbys_.remove(id)) conn->cancel.cancel();
  }
}

namespace {

// Polls every 20 ms for at most 60 s: the real channel connected closes the standby one; the
// real one stopping leaves it alone.
asio::awaitable<void> close_when_connected(std::weak_ptr<LocalExec> weak, std::string session_id,
                                           std::shared_ptr<channel::ChannelSession> session,
                                           std::shared_ptr<rt::Clock> clock) {
  // Measured on the monotonic clock, so a change of the computer's time neither shortens nor
  // stretches the limit.
  const std::int64_t start = clock->mono_ms();
  while (clock->mono_ms() - start < 60'000) {
    const ChannelState state = session->state().first;
    if (state == ChannelState::Stopped) co_return;
    if (state == ChannelState::Connected) {
      // Locked only once the channel is connected, so that the polling does not keep LocalExec
      // alive for up to a minute.
      auto self = weak.lock();
      if (!self) co_return;
      channel::log_event(self->options().channel.log_dir, session_id, "standby", "close reason=formal_connected");
      if (auto conn = self->standbys().remove(session_id)) conn->cancel.cancel();
      co_return;
    }
    auto sleeping = clock->sleep(std::chrono::milliseconds(20));
    co_await std::move(sleeping);
  }
}

}  // namespace

void LocalExec::close_standby_when_connected(const std::string& session_id,
                                             std::shared_ptr<channel::ChannelSession> session) {
  // Without a live standby connection there is nothing to close, so no polling starts.
  if (!standbys_.live(session_id)) return;
  auto clock = options_.channel.clock ? options_.channel.clock : rt::system_clock();
  rt::spawn(close_when_connected(weak_from_this(), session_id, std::move(session), std::move(clock)));
}

}  // namespace local_exec
