// Params of the "sync." methods: the one-off syncs, pause, exclusions, folder authorisation
// and conflicts. Words such as "direction", "origin" and "choice" are plain strings here; the
// handlers judge them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace tandrel {

// "sync.now", "sync.push", "sync.pull", "sync.retry" and "sync.pending".
struct SyncOnceParams {
  // The "sync.pending" handler looks for this id among the listed folders and answers
  // SYNC_FOLDER_MISSING when no row has it.
  std::string sync_folder_id;
  // Only "sync.retry" uses this; the other one-shot methods pass on just the folder id. Absent
  // means both directions. If only the push failed last and "pull" is named, nothing is left to
  // run: the handler refreshes live sync, when there is one, and answers "reconnect" with zero
  // counts.
  std::optional<std::string> direction;

  friend auto json_record(json::tag<SyncOnceParams>) {
    return json::record("P", json::required("sync_folder_id", &SyncOnceParams::sync_folder_id),
                        json::optional("direction", &SyncOnceParams::direction));
  }
};

struct PauseParams {
  std::string sync_folder_id;
  // The request must state true or false; the initializer never stands in for a missing member.
  bool paused = false;

  friend auto json_record(json::tag<PauseParams>) {
    return json::record("P", json::required("sync_folder_id", &PauseParams::sync_folder_id),
                        json::required("paused", &PauseParams::paused));
  }
};

struct SetExcludeParams {
  std::string sync_folder_id;
  // Required, unlike the excludes of SyncPrescanParams: an empty list has to be sent as [], and
  // leaving the key out is refused instead of being taken as no exclusions.
  std::vector<std::string> excludes;

  friend auto json_record(json::tag<SetExcludeParams>) {
    return json::record("P", json::required("sync_folder_id", &SetExcludeParams::sync_folder_id),
                        json::required("excludes", &SetExcludeParams::excludes));
  }
};

struct UnauthorizeParams {
  std::string sync_folder_id;

  friend auto json_record(json::tag<UnauthorizeParams>) {
    return json::record("P",
                        json::required("sync_folder_id", &UnauthorizeParams::sync_folder_id));
  }
};

struct AuthorizeFolderParams {
  std::string project_id;
  std::filesystem::path path;
  // An absent origin stays nullopt, so the handler can tell it from an empty word.
  std::optional<std::string> origin;

  friend auto json_record(json::tag<AuthorizeFolderParams>) {
    return json::record("P", json::required("project_id", &AuthorizeFolderParams::project_id),
                        json::required("path", &AuthorizeFolderParams::path),
                        json::optional("origin", &AuthorizeFolderParams::origin));
  }
};

struct ListConflictsParams {
  std::string sync_folder_id;
  std::optional<std::string> status;

  friend auto json_record(json::tag<ListConflictsParams>) {
    return json::record("P",
                        json::required("sync_folder_id", &ListConflictsParams::sync_folder_id),
                        json::optional("status", &ListConflictsParams::status));
  }
};

struct ConflictDiffParams {
  std::string conflict_id;

  friend auto json_record(json::tag<ConflictDiffParams>) {
    return json::record("P", json::required("conflict_id", &ConflictDiffParams::conflict_id));
  }
};

// Carries the conflict's own id and no folder id. Any string passes as the choice, so the handler
// must refuse words it doesn't know before acting on one.
struct ResolveConflictParams {
  std::string conflict_id;
  std::string choice;

  friend auto json_record(json::tag<ResolveConflictParams>) {
    return json::record("P", json::required("conflict_id", &ResolveConflictParams::conflict_id),
                        json::required("choice", &ResolveConflictParams::choice));
  }
};

}  // namespace tandrel
