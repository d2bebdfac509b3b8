// The project folder that session grants name, by the same rule as the file requests' choice.

#include "local_exec/folders/project_grant.h"

#include "local_exec/fileops/folder_choice.h"

namespace projects {

std::optional<local_exec::Grant> workdir_from_grants(const std::string& project_id,
                                                     const std::vector<std::string>& session_ids,
                                                     store::SharedStore& store) {
  files::FolderSources sources;
  // The store's lock is held for one read; the folder is checked after it is released.
  sources.load_grant = [&store](const std::string& session_id) -> std::optional<local_exec::Grant> {
    auto got = store.lock()->get<local_exec::Grant>(grants::key_grant(session_id));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  };
  return files::latest_project_grant(session_ids, project_id, sources);
}

}  // namespace projects
