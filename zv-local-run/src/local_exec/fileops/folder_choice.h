// Which local folder answers a file request: an extra directory, the session's granted
// folder, the project's working folder, the newest grant for the project, or a synced folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local_exec/file_request.h"
#include "local_exec/folders/grant.h"

namespace files {

// What the local exec service knows, asked in the order of the choice.
struct FolderSources {
  std::function<std::optional<std::filesystem::path>(const std::string& project_id, const std::string& source_id)>
      extra_dir_root;
  // A session's stored grant; a store error counts as none.
  std::function<std::optional<local_exec::Grant>(const std::string& session_id)> load_grant;
  std::function<std::optional<std::filesystem::path>(const std::string& project_id)> project_workdir;
  std::function<std::vector<std::string>()> granted_sessions;
};

// The newest grant (by "granted_at", a later one winning a tie) of the given sessions for the
// project whose workdir is an existing directory.
std::optional<local_exec::Grant> latest_project_grant(const std::vector<std::string>& session_ids,
                                                      const std::string& project_id, const FolderSources& sources);

// The choice before this device's synced folder, which may need the server: a canonical folder,
// an empty optional when the answer is "no_local_folder", or nothing at all when only the
// project's synced folder is left to try.
using FolderChoice = std::optional<std::optional<std::filesystem::path>>;
FolderChoice choose_folder(const local_exec::FileRequest& request, const FolderSources& sources);

// The last choice: the project's synced folder, canonical, while it is an existing directory.
std::optional<std::filesystem::path> synced_choice(const std::optional<std::filesystem::path>& folder);

}  // namespace files
