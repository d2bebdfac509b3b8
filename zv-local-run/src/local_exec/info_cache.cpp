// Time-limited cache of session lookups.

#include "local_exec/info_cache.h"

#include "json/object_builder.h"

namespace local_exec {

InfoCache::InfoCache(std::chrono::milliseconds ttl, std::shared_ptr<rt::Clock> clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

std::optional<SessionInfo> InfoCache::get(std::string_view session_id) {
  std::lock_guard lock(m_);
  auto it = map_.find(session_id);
  if (it == map_.end()) return std::nullopt;
  if (clock_->mono_ms() - it->second.stored_mono_ms < ttl_.count()) return it->second.info;
  map_.erase(it);
  return std::nullopt;
}

void InfoCache::put(std::string session_id, SessionInfo info) {
  std::int64_t now = clock_->mono_ms();
  std::lock_guard lock(m_);
  map_.insert_or_assign(std::move(session_id), Entry{now, std::move(info)});
}

bool InfoCache::remove(std::string_view session_id) {
  std::lock_guard lock(m_);
  auto it = map_.find(session_id);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

}  // namespace local_exec

namespace info {

local_exec::LocalExecError pending_error() {
  auto e = local_exec::LocalExecError::make("LOCAL_EXEC_PENDING", "session is still being created");
  e.details = json::ObjectBuilder(1).add("reason", "session_not_ready").take();
  return e;
}

}  // namespace info
