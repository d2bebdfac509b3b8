// Extra directories merged into a session's roots; local-folder sources of a project.

#include "local_exec/extra_dirs.h"

#include "local_exec/policy/path_parts.h"

namespace extra_dirs {

// Extends a project's roots with extra directories and picks local-folder ids out of a source
// list. Both keep input order and skip what does not qualify instead of failing.
std::vector<std::filesystem::path> merge_roots(std::vector<std::filesystem::path> roots,
                                               const std::vector<std::filesystem::path>& extra) {
  for (const auto& dir : extra) {
    std::error_code ec;
    // With an error code passed in, an unreadable path yields false and is skipped, not thrown.
    if (!std::filesystem::is_directory(dir, ec)) continue;
    bool inside = false;
    for (const auto& r : roots) inside = inside || policy::path_starts_with(dir, r);
    // Order matters: /b then /b/c keeps only /b, but /b/c then /b keeps both.
    if (!inside) roots.push_back(dir);
  }
  return roots;
}

std::vector<std::string> local_folder_source_id(const json::Value& sources) {
  std::vector<std::string> out;
  const json::Array* list = sources.if_array();
  if (!list) return out;
  for (const auto& entry : *list) {
    const json::Value* kind = entry.find("kind");
    const json::Value* id = entry.find("source_id");
    if (kind && kind->is_string() && kind->as_string() == "local_folder" && id && id->is_string())
      out.push_back(id->as_string());
  }
  return out;
}

}  // namespace extra_dirs
