// The need-folder cache: keyed by user, session and project, valid for its lifetime and only
// while the device's folders have not changed.

#include "local_exec/folders/need_folder.h"

#include <utility>

namespace need_folder {

// Remembers need-folder refusals in a map guarded by one mutex, so that repeated requests can be
// answered without a new search. cacheable picks out the refusals worth keeping: one whose reason
// is "lookup_failed" is turned down, while one without object details is accepted. put does not
// check this itself. Entries leave when get finds them stale, or through the forget and clear
// calls.
bool cacheable(const local_exec::LocalExecError& refusal) {
  if (refusal.code != "LOCAL_EXEC_NEED_FOLDER") return false;
  if (!refusal.details || !refusal.details->is_object()) return true;
  const json::Value* reason = refusal.details->find("reason");
  return !(reason && reason->is_string() && reason->as_string() == "lookup_failed");
}

}  // namespace need_folder

namespace local_exec {

NeedFolderCache::NeedFolderCache(std::chrono::milliseconds ttl, std::shared_ptr<rt::Clock> clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

std::optional<LocalExecError> NeedFolderCache::get(const std::string& user, const std::string& session_id,
                                                   const std::string& project_id, std::uint64_t generation) {
  std::lock_guard lock(m_);
  auto it = map_.find(Key{user, session_id, project_id});
  if (it == map_.end()) return std::nullopt;
  const std::int64_t age = clock_->mono_ms() - it->second.stored_mono_ms;
  // With the default 300 s, an entry aged 299,999 ms is served and one aged 300,000 ms is erased.
  // Generations are compared for equality, so any change makes the entry stale.
  if (age < ttl_.count() && it->second.generation == generation) return it->second.refusal;
  map_.erase(it);
  return std::nullopt;
}

void NeedFolderCache::put(const std::string& user, const std::string& session_id, const std::string& project_id,
                          std::uint64_t generation, LocalExecError refusal) {
  std::lock_guard lock(m_);
  // Replaces an earlier refusal under the same key and restarts its age.
  map_[Key{user, session_id, project_id}] = need_folder::Entry{std::move(refusal), clock_->mono_ms(), generation};
}

void NeedFolderCache::forget_session(std::string_view session_id) {
  std::lock_guard lock(m_);
  // The session is the second part of the key, so the map's order is no help and every entry is
  // visited.
  std::erase_if(map_, [&](const auto& kv) { return std::get<1>(kv.first) == session_id; });
}

void NeedFolderCache::forget_project(std::string_view project_id) {
  std::lock_guard lock(m_);
  std::erase_if(map_, [&](const auto& kv) { return std::get<2>(kv.first) == project_id; });
}

void NeedFolderCache::clear() {
  std::lock_guard lock(m_);
  map_.clear();
}

}  // namespace local_exec
