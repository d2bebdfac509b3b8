// The standby table and its pauses: each part behind its own lock, never two held at once
// (a session's own lock is taken inside the table's for the live test).

#include "local_exec/standbys.h"

#include "local_exec/channel/channel_session.h"

namespace local_exec {

namespace {

// Keeps the standby connections by session id, the pauses that hold new ones back, and the states
// of the latest listing. Liveness is not stored: it is read from the session's channel at each
// question, so an entry can stop while it is still in the table, and insert_unless_live then
// replaces it. A refusal given to note_end sets a pause that suppressed later reads, so both need
// instants from the same clock. The listing calls hand out copies, which may be out of date by the
// time the caller uses them.
bool running(const Standbys::Conn& c) { return c.session && c.session->state().first != ChannelState::Stopped; }

}  // namespace

bool Standbys::live(const std::string& session_id) const {
  std::lock_guard lock(conns_m_);
  auto it = conns_.find(session_id);
  return it != conns_.end() && running(it->second);
}

void Standbys::touch_gen(const std::string& session_id, std::uint64_t gen) {
  std::lock_guard lock(conns_m_);
  if (auto it = conns_.find(session_id); it != conns_.end()) it->second.gen = gen;
}

bool Standbys::insert_unless_live(const std::string& session_id, Conn conn) {
  std::optional<rt::CancelToken> replaced;
  {
    std::lock_guard lock(conns_m_);
    auto it = conns_.find(session_id);
    if (it != conns_.end()) {
      if (running(it->second)) return false;
      replaced = it->second.cancel;
      it->second = std::move(conn);
    } else {
      conns_.emplace(session_id, std::move(conn));
    }
  }
  // Cancelled after the lock is released, so that work set off by the cancel does not meet
  // conns_m_ still held.
  if (replaced) replaced->cancel();
  return true;
}

void Standbys::remove_if(const std::string& session_id, const channel::ChannelSession* session) {
  std::lock_guard lock(conns_m_);
  auto it = conns_.find(session_id);
  // Compares the pointer only: the late end of a replaced connection must not take its successor
  // out of the table.
  if (it != conns_.end() && it->second.session.get() == session) conns_.erase(it);
}

std::optional<Standbys::Conn> Standbys::remove(const std::string& session_id) {
  std::lock_guard lock(conns_m_);
  auto it = conns_.find(session_id);
  if (it == conns_.end()) return std::nullopt;
  Conn out = std::move(it->second);
  conns_.erase(it);
  return out;
}

std::vector<std::string> Standbys::keys() const {
  std::lock_guard lock(conns_m_);
  std::vector<std::string> out;
  for (const auto& [id, _] : conns_) out.push_back(id);
  return out;
}

std::vector<std::string> Standbys::keys_for_project(std::string_view project_id) const {
  std::lock_guard lock(conns_m_);
  std::vector<std::string> out;
  for (const auto& [id, c] : conns_) {
    if (c.project_id == project_id) out.push_back(id);
  }
  return out;
}

std::vector<std::string> Standbys::keys_with_gen(std::uint64_t gen) const {
  std::lock_guard lock(conns_m_);
  std::vector<std::string> out;
  for (const auto& [id, c] : conns_) {
    if (c.gen == gen) out.push_back(id);
  }
  return out;
}

std::vector<std::shared_ptr<channel::ChannelSession>> Standbys::sessions() const {
  std::lock_guard lock(conns_m_);
  std::vector<std::shared_ptr<channel::ChannelSession>> out;
  for (const auto& [_, c] : conns_) out.push_back(c.session);
  return out;
}

bool Standbys::suppressed(const std::string& project_id, std::int64_t now_mono_ms) {
  {
    std::lock_guard lock(until_m_);
    // A pause set at 1,000 runs to 601,000: at 600,999 the answer is still true, at 601,000 it is
    // not.
    if (paused_until_ && now_mono_ms < *paused_until_) return true;
  }
  std::lock_guard lock(projects_m_);
  // Ended pauses go first, so that being in the map is enough to count as paused and the map does
  // not keep old projects.
  std::erase_if(paused_projects_, [&](const auto& kv) { return kv.second <= now_mono_ms; });
  return paused_projects_.contains(project_id);
}

void Standbys::note_end(const std::string& project_id, std::string_view reason, std::int64_t now_mono_ms) {
  // The first reason pauses one project, the second pauses them all; other reasons leave the
  // pauses as they are.
  if (reason == "standby_unsupported") {
    std::lock_guard lock(projects_m_);
    paused_projects_[project_id] = now_mono_ms + kStandbyPauseMs;
  } else if (reason == "standby_not_echoed") {
    std::lock_guard lock(until_m_);
    paused_until_ = now_mono_ms + kStandbyPauseMs;
  }
}

// Emptied and filled under one hold, so get never sees a mix of two listings. A session missing
// from the new listing reads as nothing, and of two pairs with the same id the later one stays.
void ListedStates::replace(std::vector<std::pair<std::string, std::string>> states) {
  std::lock_guard lock(m_);
  states_.clear();
  for (auto& [id, state] : states) states_[std::move(id)] = std::move(state);
}

std::optional<std::string> ListedStates::get(const std::string& session_id) const {
  std::lock_guard lock(m_);
  auto it = states_.find(session_id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace local_exec

namespace standby {

bool is_busy(std::string_view state) {
  return state == "queued" || state == "running" || state == "waiting" || state == "starting";
}

}  // namespace standby
