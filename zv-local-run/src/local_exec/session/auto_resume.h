// The rules of the automatic resumption of granted and listed sessions: which candidates are
// running already, which were stopped for good, which are dead or stale, and which 32 of the
// rest go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_exec/session/session_events.h"

namespace auto_resume {

// At most this many sessions are started by one run.
inline constexpr std::size_t kMaxPerRun = 32;
// Resumptions through the throttle are at least this far apart (wall clock).
inline constexpr std::int64_t kThrottleMs = 10'000;

// Each active session's channel state and reason, taken once per run.
using Snapshot = std::map<std::string, std::pair<local_exec::ChannelState, std::optional<std::string>>, std::less<>>;

// A stop after which a session is never resumed on its own.
bool is_final_stop(std::string_view reason);
// No channel, or one stopped for a reason that is not final.
bool may_resume(const Snapshot& snapshot, const std::string& session_id);
std::vector<std::string> resume_candidates(const std::vector<std::string>& list, const Snapshot& snapshot);

// Why a session is skipped ("dead", "stale") at this moment, or none.
using SkipRule = std::function<std::optional<std::string>(const std::string& session_id)>;
// Removes the skipped sessions in place, keeping the order of the rest, and counts them.
void drop_skipped(std::vector<std::string>& list, const SkipRule& skip, std::uint32_t& skipped_dead,
                  std::uint64_t& skipped_stale);

// The later of the grant's last activity and the listing time; none without either.
std::optional<std::int64_t> last_activity(std::optional<std::int64_t> grant_active, std::optional<std::int64_t> listed);
// Sorts by last activity, latest first (stable; sessions without one last), and keeps the first
// kMaxPerRun; gives how many were cut.
std::size_t newest_first(std::vector<std::string>& list,
                         const std::function<std::optional<std::int64_t>(const std::string&)>& activity);

// The may-the-throttle-open test: the first run, or at least kThrottleMs since the last one
// (a clock set back keeps it shut).
bool throttle_open(std::int64_t last_ms, std::int64_t now_ms);

}  // namespace auto_resume
