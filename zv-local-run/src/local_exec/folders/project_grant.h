// The project folder that session grants name: of the given sessions, the newest grant of the
// project whose working folder still exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local_exec/folders/grant.h"
#include "store/store.h"

namespace projects {

// The grant with the greatest "granted_at" (a later session in the list winning a tie) whose
// project is `project_id` and whose "workdir" is an existing directory; an unreadable or
// missing grant is skipped.
std::optional<local_exec::Grant> workdir_from_grants(const std::string& project_id,
                                                     const std::vector<std::string>& session_ids,
                                                     store::SharedStore& store);

}  // namespace projects
