// How synced folders stand, as the desktop sees them: a folder's state word, the status row of
// one live-synced folder and one cloud session's sync of it. Only written; absent values are null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace sync_live {

enum class FolderSyncState { Offline, Connecting, Syncing, Synced, Paused, Error };
enum class SessionSyncState { Synced, Pending, Failed };

std::string_view to_word(FolderSyncState state);
std::string_view to_word(SessionSyncState state);
json::Value to_value(FolderSyncState state);
json::Value to_value(SessionSyncState state);

// Times are RFC 3339 UTC texts with whole seconds.
struct LiveFolderStatus {
  std::string sync_folder_id;
  std::string project_id;
  FolderSyncState state = FolderSyncState::Offline;
  std::string since;
  std::optional<std::string> reason;
  std::optional<std::string> cursor;
  std::optional<std::string> last_synced_at;

  // Seven keys, absent values as null; the sync methods append "sessions".
  json::Value serialize() const;
};

struct SessionSyncView {
  std::string session_id;
  SessionSyncState state = SessionSyncState::Synced;
  std::uint64_t pending = 0;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> reason;

  json::Value serialize() const;
};

}  // namespace sync_live
