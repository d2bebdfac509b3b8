// Which local folder answers a file request: an extra directory, the session's granted
// folder, the project's working folder, the newest grant for the project, or a synced folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local_exec/file_request.h"
#include "local_exec/grant.h"

namespace files {

// What the local exec service knows, asked in the order of the choice.
struct FolderSources {
  std::function<std::optional<std::filesystem::path>(const std::string& project_id, const std::string& source_id)>
      extra_dir_root;
  // A session's stored grant; a store error counts as none.
  std::function<std::optional<local_exec::Grant>(const std::string& session_id)> load_grant;
  std::function<std::optional<std::filesystem::path>(const std::string& project_id)> project_workdir;
  std::function<std::vector<std::string>()> granted_sessions;
  // The local folder of the project among this device's synced folders.
  std::function<std::optional<std::filesystem::path>(const std::string& project_id)> synced_folder;
};

// The newest grant (by "granted_at", a later one winning a tie) of the given sessions for the
// project whose workdir is an existing directory.
std::optional<local_exec::Grant> latest_project_grant(const std::vector<std::string>& session_ids,
                                                      const std::string& project_id, const FolderSources& sources);

// The canonical folder, or nothing: the reply is then "no_local_folder".
std::optional<std::filesystem::path> choose_folder(const local_exec::FileRequest& request, const FolderSources& sources);

}  // namespace files
