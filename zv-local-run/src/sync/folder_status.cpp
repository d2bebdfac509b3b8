// Writers of the folder state words, the live-folder status row and the session sync view.

#include "sync/folder_status.h"

namespace sync_live {
namespace {

using json::or_null;

}  // namespace

// Turns sync states into fixed words and builds the JSON objects that carry them. Both serialize
// methods take the state through to_value, which wraps the word from to_word, so a state is
// spelled the same alone and inside a row. Optional members pass through or_null, which keeps
// their keys in the object when there is no value.
std::string_view to_word(FolderSyncState state) {
  switch (state) {
    case FolderSyncState::Offline: return "offline";
    case FolderSyncState::Connecting: return "connecting";
    case FolderSyncState::Syncing: return "syncing";
    case FolderSyncState::Synced: return "synced";
    case FolderSyncState::Paused: return "paused";
    case FolderSyncState::Error: return "error";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new state has no case.
  return "offline";
}

std::string_view to_word(SessionSyncState state) {
  switch (state) {
    case SessionSyncState::Synced: return "synced";
    case SessionSyncState::Pending: return "pending";
    case SessionSyncState::Failed: return "failed";
  }
  return "synced";
}

json::Value to_value(FolderSyncState state) { return json::Value(to_word(state)); }
json::Value to_value(SessionSyncState state) { return json::Value(to_word(state)); }

json::Value LiveFolderStatus::serialize() const {
  json::Object o;
  // Seven members follow; the eighth place is room for the "sessions" key appended later.
  o.reserve(8);
  o.push_back("sync_folder_id", sync_folder_id);
  o.push_back("project_id", project_id);
  o.push_back("state", to_value(state));
  o.push_back("since", since);
  o.push_back("reason", or_null(reason));
  o.push_back("cursor", or_null(cursor));
  o.push_back("last_synced_at", or_null(last_synced_at));
  return o;
}

json::Value SessionSyncView::serialize() const {
  json::Object o;
  o.reserve(5);
  o.push_back("session_id", session_id);
  o.push_back("state", to_value(state));
  o.push_back("pending", json::Value::u64(pending));
  o.push_back("last_synced_at", or_null(last_synced_at));
  o.push_back("reason", or_null(reason));
  return o;
}

}  // namespace sync_live
