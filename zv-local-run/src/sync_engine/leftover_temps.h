// The helper's own temporary files left behind by a run that was killed: found by the folder's
// walk and removed at the next run of that folder, before any file of that run is in flight.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace sync_engine {

// Exactly the names the helper makes: ".zv-sync-tmp-" and 32 lower-case hex digits. A park
// name, which may hold a user's version, is not one: the start settles those from their records.
bool is_temp_name(std::string_view name);

// Removes each of `paths` (folder-relative) that is a regular file under such a name, reached
// through the folder's directories without following a link; anything else stays. Returns how
// many went.
std::size_t remove_leftover_temps(const std::filesystem::path& root, std::span<const std::string> paths);

// Blocking: walks the folder under the default rules and removes what the walk finds.
std::size_t sweep_leftover_temps(const std::filesystem::path& root);

}  // namespace sync_engine
