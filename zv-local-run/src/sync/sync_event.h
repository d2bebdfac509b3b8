// What sync tells the desktop as "sync.event": handoff transfers, one-shot folder syncs and live
// sync of a folder. A tagged object, "kind" first; absent texts are null, absent details left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "sync/direction.h"
#include "sync/folder_status.h"
#include "sync/skip_set.h"

namespace sync_live {

// File counts of a transfer in progress.
struct TransferProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// Totals of a finished transfer.
struct TransferTotals {
  std::uint64_t files_pushed = 0;
  std::uint64_t files_pulled = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t bytes = 0;
  std::uint64_t conflicts = 0;
};

// A failed transfer: an upper-case code, its text, and details (a too-large report with
// "PROJECT_TOO_LARGE"); details are left out when absent.
struct TransferFailure {
  std::string code;
  std::optional<std::string> reason;
  std::optional<json::Value> details;
};

struct SyncEvent {
  // A handoff's file transfer for one session.
  struct Progress {
    std::string session_id;
    std::optional<std::string> handoff_id;
    Direction direction = Direction::Push;
    TransferProgress counts;
  };
  struct Conflict {
    std::string sync_folder_id;
    std::optional<std::string> session_id;  // null when live sync found it
    std::optional<std::string> handoff_id;
    std::string path;
    std::string copy_path;
    std::string copy_side;
    bool requires_confirm = false;
  };
  struct Done {
    std::string session_id;
    std::optional<std::string> handoff_id;
    Direction direction = Direction::Push;
    TransferTotals totals;
  };
  struct Failed {
    std::string session_id;
    std::optional<std::string> handoff_id;
    Direction direction = Direction::Push;
    TransferFailure failure;
  };
  // Live sync of a folder.
  struct State {
    std::string sync_folder_id;
    std::string project_id;
    FolderSyncState state = FolderSyncState::Offline;
    std::string since;  // RFC 3339 UTC with whole seconds
    std::optional<std::string> reason;
  };
  struct Notice {
    std::string sync_folder_id;
    std::string code;
    std::vector<std::string> paths;
    std::uint64_t count = 0;
  };
  struct Activity {
    std::string sync_folder_id;
    Direction direction = Direction::Push;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string origin;
    std::vector<std::string> recent_paths;
    std::uint64_t pending_files = 0;
    std::uint64_t pending_bytes = 0;
  };
  // A one-shot sync of one folder.
  struct FolderProgress {
    std::string sync_folder_id;
    std::string project_id;
    Direction direction = Direction::Push;
    TransferProgress counts;
  };
  struct FolderDone {
    std::string sync_folder_id;
    std::string project_id;
    Direction direction = Direction::Push;
    TransferTotals totals;
  };
  struct FolderFailed {
    std::string sync_folder_id;
    std::string project_id;
    Direction direction = Direction::Push;
    TransferFailure failure;
  };

  std::variant<Progress, Conflict, Done, Failed, State, Notice, Activity, FolderProgress,
               FolderDone, FolderFailed>
      variant;

  std::string_view kind() const;
  json::Value serialize() const;
};

// The notices that name what a run of the folder left out: one per reason, code "left_out_"
// and the reason ("left_out_too_large", ...), the first ten paths in path order and how many.
std::vector<SyncEvent> left_out_notices(const std::string& sync_folder_id, const sync_skipped::SkipSet& set);

}  // namespace sync_live
