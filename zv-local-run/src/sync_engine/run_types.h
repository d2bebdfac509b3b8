// The records a tier-A sync run and its session share: options, callbacks' records, the
// channel ticket, the run's result, the outcomes of a session and of its steps, and the
// server operations the run needs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filter_rules/filter_hello.h"
#include "sync/conflict_sides.h"
#include "sync/direction.h"
#include "sync/skip_set.h"
#include "sync/skipped_path.h"
#include "sync_engine/sync_error.h"

namespace device_mux {
class DeviceMux;
}

namespace sync_engine {

class ParkBook;

using Direction = sync_live::Direction;
// "Push" or "Pull".
std::string_view display(Direction direction);

struct SyncOptions {
  std::string device_id;
  std::string sync_folder_id;
  Direction direction = Direction::Push;
  std::chrono::milliseconds phase_timeout{60'000};
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds open_timeout{15'000};
  std::uint64_t max_project_bytes = 2'147'483'648ULL;
  std::shared_ptr<device_mux::DeviceMux> mux;
  std::uint32_t max_reconnects = 5;
  std::uint32_t max_rounds = 3;
  // Where the folder's parked versions and unreported conflict copies are recorded; an engine
  // without one keeps them in memory.
  std::shared_ptr<ParkBook> parked;

  static SyncOptions make(std::string device_id, std::string sync_folder_id, Direction direction);
};

struct Progress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct ConflictInfo {
  conflicts::ConflictSides sides;
  std::string path;
  std::string copy_path;
  std::string copy_side;  // "local" or "cloud"
  bool is_binary = false;
  bool requires_confirm = false;

  // The conflict report: "sync_folder_id", "path", "copy_path", "copy_side", "is_binary",
  // then what the sides add ("local", "cloud", "auto_merged_count").
  json::Value report_body(std::string_view sync_folder_id) const;
};

struct ChannelTicket {
  std::string channel_url;
  std::string ticket;
  std::string filter_rules_version;
  std::vector<std::string> user_excludes;
  std::optional<std::uint32_t> filter_rules_preferred;
  bool initial_upload = false;

  filter_rules::FilterHello filter_hello() const;
};

struct SyncSummary {
  std::vector<ConflictInfo> conflicts;
  std::uint64_t pushed = 0;
  std::uint64_t deleted = 0;
  std::uint64_t pulled = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t conflicts_unreported = 0;
  // The paths this run left out and why: names unusable here, "too_large", "mode_differs",
  // "directory_clash", "repository", or the runner's refusal code. A run that leaves paths
  // out still ends in step for everything else, and its caller names them.
  sync_skipped::SkipSet skipped;
  std::uint32_t connections = 0;
};

// How one connection ended.
struct Finished {
  bool another_round = false;
};
struct Closed {
  std::uint16_t code = 1006;
};
using SessionOutcome = std::variant<Finished, Closed, SyncError>;

// What a handler of the session tells its loop: go on (monostate), or end the connection.
using Step = std::variant<std::monostate, Closed, SyncError>;
inline bool goes_on(const Step& s) { return std::holds_alternative<std::monostate>(s); }

class SyncRemote {
 public:
  virtual ~SyncRemote() = default;
  virtual boost::asio::awaitable<std::expected<ChannelTicket, SyncError>> open_channel() = 0;
  // The "Authorization" value of the channel handshake, or nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> authorization() = 0;
  virtual boost::asio::awaitable<std::expected<void, SyncError>> report_conflict(const ConflictInfo& info) = 0;
  virtual boost::asio::awaitable<std::expected<void, SyncError>> report_skipped(
      std::vector<sync_skipped::SkippedPath> paths) = 0;
};

// What a live folder's task needs besides: the cursor report, which answers whether the server
// holds the folder paused.
class LiveRemote : public SyncRemote {
 public:
  virtual boost::asio::awaitable<std::expected<bool, SyncError>> report_cursor(
      std::string cursor, std::optional<std::vector<sync_skipped::SkippedPath>> skipped) = 0;
};

}  // namespace sync_engine
