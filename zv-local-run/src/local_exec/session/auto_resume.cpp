// The rules of the automatic resumption, free of the service so that tables can drive them.

#include "local_exec/session/auto_resume.h"

#include <algorithm>

namespace auto_resume {

// Works on lists of session ids and holds no state: channel states, skip reasons, activity times
// and clock readings all come from the caller. An id passes when it has no channel or its channel
// stopped for a reason that is not final. Skipped ids are then erased in place, and the rest are
// ordered by activity and cut to a limit. A separate test keeps runs apart in time.
bool is_final_stop(std::string_view reason) {
  return reason == "revoked" || reason == "replaced" || reason == "session_gone" || reason == "device_revoked" ||
         reason == "exec_site_changed";
}

bool may_resume(const Snapshot& snapshot, const std::string& session_id) {
  auto it = snapshot.find(session_id);
  if (it == snapshot.end()) return true;
  const auto& [state, reason] = it->second;
  // A stop without a reason counts as not final; in any other state the session is left alone.
  return state == local_exec::ChannelState::Stopped && (!reason || !is_final_stop(*reason));
}

std::vector<std::string> resume_candidates(const std::vector<std::string>& list, const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& id : list) {
    if (may_resume(snapshot, id)) out.push_back(id);
  }
  return out;
}

void drop_skipped(std::vector<std::string>& list, const SkipRule& skip, std::uint32_t& skipped_dead,
                  std::uint64_t& skipped_stale) {
  std::erase_if(list, [&](const std::string& id) {
    const std::optional<std::string> why = skip(id);
    if (!why) return false;
    // Any other reason still removes the id but is not counted. The counters are added to, not
    // reset.
    if (*why == "dead") ++skipped_dead;
    if (*why == "stale") ++skipped_stale;
    return true;
  });
}

std::optional<std::int64_t> last_activity(std::optional<std::int64_t> grant_active, std::optional<std::int64_t> listed) {
  if (grant_active && listed) return std::max(*grant_active, *listed);
  return grant_active ? grant_active : listed;
}

std::size_t newest_first(std::vector<std::string>& list,
                         const std::function<std::optional<std::int64_t>(const std::string&)>& activity) {
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> keyed;
  keyed.reserve(list.size());
  // activity(id) is evaluated before emplace_back moves the string out, as std::move is only a
  // cast.
  for (auto& id : list) keyed.emplace_back(activity(id), std::move(id));
  // An absent time sorts after every present one.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (!b.first) return a.first.has_value();
    return a.first && *a.first > *b.first;
  });
  list.clear();
  for (auto& [_, id] : keyed) list.push_back(std::move(id));
  // Of 40 ids, 8 are cut and 32 stay.
  const std::size_t cut = list.size() > kMaxPerRun ? list.size() - kMaxPerRun : 0;
  list.resize(list.size() - cut);
  return cut;
}

// Zero means no earlier run. After a run at 50'000, 59'999 is refused and 60'000 opens.
bool throttle_open(std::int64_t last_ms, std::int64_t now_ms) { return last_ms == 0 || now_ms - last_ms >= kThrottleMs; }

}  // namespace auto_resume

