// Bringing the channels in line with one discovery listing: which machine-level channels start,
// restart or close, which exec sessions stay resident (at most 32), which are parked, and the
// paced start of what is left once the pass has stopped what must stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_mux/session_feed.h"
#include "local_exec/desktop_starts.h"

namespace rt {
class Clock;
}

namespace desktop {

using discovery::ExecSessionRef;
using RolesMap = std::map<std::string, std::vector<std::string>>;

struct Plan {
  std::vector<std::string> machine_starts;
  std::vector<std::string> machine_closes;
  std::vector<std::string> exec_starts;

  friend bool operator==(const Plan&, const Plan&) = default;
};

inline constexpr std::size_t kResidentLimit = 32;
inline constexpr std::size_t kMachineLevelHigh = 48;

// "starting", "running", "waiting" or "queued", exactly.
bool is_busy_state(std::string_view state);
// "deleted" or "archived", exactly.
bool is_gone_state(std::string_view state);

// `present`: the live exec channels and the standby connections of the current folders
// generation, each with its roles.
Plan plan(const std::vector<ExecSessionRef>& listing, const RolesMap& snapshot,
          const std::vector<std::string>& live_machine, const RolesMap& present);

// "restarting" (listed with "exec" now), "session_gone" (listed gone) or "parked".
std::string close_machine_reason(const std::vector<ExecSessionRef>& listing, const std::string& session_id);

namespace resident {
// The exec sessions that keep their channel: busy first, then dispatch, then newest update.
std::vector<std::string> keep_exec(const std::vector<ExecSessionRef>& listing,
                                   const std::function<bool(const std::string&)>& active_recently, std::size_t limit);
}  // namespace resident

// The pairs whose claim succeeded, in order; the others are queued behind their running start.
std::vector<std::pair<std::string, StartJob>> claim_starts(Starts& starts,
                                                           std::vector<std::pair<std::string, StartJob>> jobs,
                                                           const std::optional<std::filesystem::path>& log_dir);

// A channel of the active table as the pass sees it.
struct ActiveChannel {
  std::string session_id;
  bool machine_level = false;
  bool stopped = false;
};

// What one pass reads and changes of the local exec service.
class ApplyTarget {
 public:
  virtual ~ApplyTarget() = default;
  virtual RolesMap listed_roles() = 0;
  virtual void replace_listed_roles(RolesMap roles) = 0;
  virtual std::vector<ActiveChannel> active_channels() = 0;
  // Standby connections opened or confirmed under the current folders generation.
  virtual std::vector<std::string> standby_keys_current() = 0;
  virtual void note_listed_states(const std::vector<ExecSessionRef>& listing) = 0;
  virtual void note_listed(const std::string& session_id, std::optional<std::int64_t> listed_ms) = 0;
  virtual std::optional<std::int64_t> listed_at(const std::string& session_id) = 0;
  // The last activity of the session's stored grant, when it has one with a time.
  virtual std::optional<std::int64_t> grant_last_active(const std::string& session_id) = 0;
  virtual void prune_standby(const std::vector<ExecSessionRef>& listing, const std::vector<std::string>& keep) = 0;
  // Background jobs are kept.
  virtual void stop_active(const std::string& session_id, const std::string& reason) = 0;
  virtual bool is_disconnected(const std::string& session_id) = 0;
  virtual bool exec_enabled() = 0;
  virtual void notify_exec_disabled(const std::string& session_id) = 0;
  virtual Starts& starts() = 0;
  virtual std::int64_t now_ms() = 0;
  virtual std::int64_t idle_limit_ms() = 0;
  virtual std::optional<std::filesystem::path> log_dir() = 0;
  // Runs the claimed start lists in the background (machine-level first), paced.
  virtual void spawn_starts(std::vector<std::pair<std::string, StartJob>> machine,
                            std::vector<std::pair<std::string, StartJob>> exec,
                            std::map<std::string, bool> busy) = 0;
};

// One pass over a complete listing; never waits for a channel.
void apply_exec_sessions(ApplyTarget& target, const std::vector<ExecSessionRef>& listing);

// The start task of a pass: each list through the pacing routine, at most `limit` in flight;
// an item waits U × `window` unless it is the list's only item or its session is busy.
boost::asio::awaitable<void> run_paced_starts(
    std::vector<std::pair<std::string, StartJob>> machine, std::vector<std::pair<std::string, StartJob>> exec,
    std::map<std::string, bool> busy, std::uint64_t limit, std::chrono::milliseconds window,
    std::function<double()> rand01, std::function<boost::asio::awaitable<void>(std::string, StartJob)> run_start,
    rt::Clock& clock);

}  // namespace desktop
