// The session info cache: one entry per session, dropped once older than its time-to-live.

#include "local_exec/info_cache.h"

namespace local_exec {

std::optional<SessionInfo> InfoCache::get(const std::string& session_id) {
  std::lock_guard lock(m_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  if (clock_->mono_ms() - it->second.stored_ms < ttl_.count()) return it->second.info;
  entries_.erase(it);
  return std::nullopt;
}

void InfoCache::put(const std::string& session_id, SessionInfo info) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(session_id, Entry{clock_->mono_ms(), std::move(info)});
}

bool InfoCache::remove(const std::string& session_id) {
  std::lock_guard lock(m_);
  return entries_.erase(session_id) > 0;
}

}  // namespace local_exec
