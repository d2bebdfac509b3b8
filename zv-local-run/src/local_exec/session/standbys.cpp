// The standby table: its entries, and the suppression that refused standby opens leave behind.

#include "local_exec/session/standbys.h"

#include "local_exec/channel/channel_session.h"

namespace local_exec {

namespace {
// Keeps one standby connection per session id and the deadlines until which new ones are refused.
// An entry comes in through insert, gets a new generation from touch_gen and goes out through
// remove or remove_if, while the other readers hand out copies. Refusals passed to note_end become
// deadlines on the monotonic clock, which suppressed compares with the current time. The map, the
// global deadline and the project deadlines each have their own mutex, and no method holds two at
// once.
constexpr std::int64_t kPauseMs = 600'000;
}

Standbys::Standbys(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

void Standbys::insert(const std::string& session_id, Conn conn) {
  // Carries the old token out of the locked block, so that cancelling runs without conns_m_ and
  // whatever it wakes can use the table.
  std::optional<rt::CancelToken> replaced;
  {
    std::lock_guard lock(conns_m_);
    auto it = conns_.find(session_id);
    if (it != conns_.end()) {
      // An entry put back with the same token must not cancel it, or the new entry would start out
      // stopped.
      if (!(it->second.cancel == conn.cancel)) replaced = it->second.cancel;
      it->second = std::move(conn);
    } else {
      conns_.emplace(session_id, std::move(conn));
    }
  }
  if (replaced) replaced->cancel();
}

bool Standbys::live(const std::string& session_id) const {
  std::lock_guard lock(conns_m_);
  auto it = conns_.find(session_id);
  // An entry without a session object counts as not live.
  return it != conns_.end() && it->second.session && it->second.session->state().first != ChannelState::Stopped;
}

void Standbys::touch_gen(const std::string& session_id, std::uint64_t gen) {
  std::lock_guard lock(conns_m_);
  if (auto it = conns_.find(session_id); it != conns_.end()) it->second.gen = gen;
}

void Standbys::remove_if(const std::string& session_id, const channel::ChannelSession* session) {
  std::lock_guard lock(conns_m_);
  auto it = conns_.find(session_id);
  // Comparing the pointer keeps the late cleanup of a replaced session from erasing its successor
  // under the same id.
  if (it != conns_.end() && it->second.session.get() == session) conns_.erase(it);
}

std::optional<Standbys::Conn> Standbys::remove(const std::string& session_id) {
  std::lock_guard lock(conns_m_);
  auto it = conns_.find(session_id);
  if (it == conns_.end()) return std::nullopt;
  // The entry goes to the caller with its token uncancelled; stopping the connection is left to
  // the caller.
  Conn c = std::move(it->second);
  conns_.erase(it);
  return c;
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
  for (const auto& [_, c] : conns_) {
    if (c.session) out.push_back(c.session);
  }
  return out;
}

void Standbys::note_end(const std::string& project_id, std::string_view reason) {
  // A refusal at 5,000 ms pauses until 605,000 ms; a repeated one moves the deadline on. Reasons
  // other than the two below change nothing.
  const std::int64_t until = clock_->mono_ms() + kPauseMs;
  if (reason == "standby_unsupported") {
    std::lock_guard lock(projects_m_);
    paused_projects_[project_id] = until;
  } else if (reason == "standby_not_echoed") {
    std::lock_guard lock(until_m_);
    paused_until_ = until;
  }
}

bool Standbys::suppressed(const std::string& project_id) {
  const std::int64_t now = clock_->mono_ms();
  {
    std::lock_guard lock(until_m_);
    if (paused_until_ && now < *paused_until_) return true;
  }
  std::lock_guard lock(projects_m_);
  // Expired projects are dropped first, so mere presence in the map means paused. At exactly
  // 605,000 ms the pause is over, as in the global test above.
  std::erase_if(paused_projects_, [&](const auto& kv) { return kv.second <= now; });
  return paused_projects_.count(project_id) > 0;
}

}  // namespace local_exec
