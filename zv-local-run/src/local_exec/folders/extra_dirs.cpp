// Extra directories: the admission check, merging into a session's roots, the hello member;
// local-folder sources of a project.

#include "local_exec/folders/extra_dirs.h"

#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/sensitive_table.h"

namespace extra_dirs {

namespace {

// True when either path lies under the other, so the order of the arguments does not matter.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b) {
  return policy::path_starts_with(a, b) || policy::path_starts_with(b, a);
}

}  // namespace

// Resolving needs the path to exist; on any error the path comes back as given, so a caller cannot
// assume the result is free of links.
std::filesystem::path canon_or(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

std::vector<std::filesystem::path> paths(const std::vector<local_exec::ExtraDir>& dirs) {
  std::vector<std::filesystem::path> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) out.emplace_back(d.path);
  return out;
}

// The first rule that matches decides the refusal, so the order of the checks sets which reason is
// reported.
std::expected<void, Refusal> check_dir(const std::filesystem::path& candidate, const std::filesystem::path& home,
                                       const std::filesystem::path& project,
                                       const std::vector<std::filesystem::path>& others) {
  // Tested before the sensitive rows, which are joined to home: home itself would otherwise be
  // reported as "sensitive" instead of "too_broad".
  if (policy::same_path(candidate, "/") || policy::same_path(candidate, home))
    return std::unexpected(Refusal{"too broad", "too_broad"});
  // Both directions count: for a row "x/y", home/x is refused because it contains the location,
  // and home/x/y/z because it lies inside.
  for (const auto& row : policy::sensitive_rows()) {
    if (overlaps(candidate, policy::join_rel(home, row.location)))
      return std::unexpected(Refusal{"sensitive location", "sensitive"});
  }
  if (overlaps(candidate, project)) return std::unexpected(Refusal{"overlaps project folder", "overlaps_project"});
  for (const auto& other : others) {
    if (overlaps(candidate, other)) return std::unexpected(Refusal{"overlaps another extra dir", "overlaps_extra"});
  }
  return {};
}

void put_hello_json(json::Object& hello, const std::vector<local_exec::ExtraDir>& dirs) {
  // With no directories the key is left out altogether, not sent as an empty array.
  if (dirs.empty()) return;
  hello.set("extra_dirs", json::list_of(dirs));
}

local_exec::LocalExecError err(std::string code, std::string message) {
  return local_exec::LocalExecError::make(std::move(code), std::move(message));
}

std::vector<std::filesystem::path> merge_roots(std::vector<std::filesystem::path> roots,
                                               const std::vector<std::filesystem::path>& extra) {
  for (const auto& dir : extra) {
    std::error_code ec;
    // The error_code overload does not throw; a folder that is missing or cannot be examined is
    // silently left out.
    if (!std::filesystem::is_directory(dir, ec)) continue;
    bool inside = false;
    // `roots` grows during the loop, so order matters: /a then /a/b adds only /a, while /a/b then
    // /a adds both.
    for (const auto& r : roots) inside = inside || policy::path_starts_with(dir, r);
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
    // Entries of another kind, or without a string id, are passed over; list order and duplicates
    // are kept.
    if (kind && kind->is_string() && kind->as_string() == "local_folder" && id && id->is_string())
      out.push_back(id->as_string());
  }
  return out;
}

}  // namespace extra_dirs
