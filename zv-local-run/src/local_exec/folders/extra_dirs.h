// Which folders may become a project's extra directories, how they join its roots and the
// hello, and which of the project's server sources are local folders (extra directories tied
// to any other source are dropped).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/folders/extra_dir.h"
#include "local_exec/local_exec_error.h"

namespace extra_dirs {

// Why a folder may not be an extra directory: an English message and its reason word.
struct Refusal {
  std::string_view message;
  std::string_view reason;
};

// The canonical path, or the path as given when it cannot be made canonical.
std::filesystem::path canon_or(const std::filesystem::path& p);

std::vector<std::filesystem::path> paths(const std::vector<local_exec::ExtraDir>& dirs);

// Compares whole components only, never the file system; the caller passes canonical paths.
// Refuses "/" and the home folder ("too_broad"), a folder overlapping a sensitive location
// ("sensitive"), the project folder ("overlaps_project") or another extra directory
// ("overlaps_extra"), in that order.
std::expected<void, Refusal> check_dir(const std::filesystem::path& candidate, const std::filesystem::path& home,
                                       const std::filesystem::path& project,
                                       const std::vector<std::filesystem::path>& others);

// Sets "extra_dirs" of the hello to the list, in order; an empty list leaves the hello alone.
void put_hello_json(json::Object& hello, const std::vector<local_exec::ExtraDir>& dirs);

local_exec::LocalExecError err(std::string code, std::string message);

// The roots, then each extra directory that exists and lies inside none of the folders
// already listed (counting those appended before it).
std::vector<std::filesystem::path> merge_roots(std::vector<std::filesystem::path> roots,
                                               const std::vector<std::filesystem::path>& extra);

// The "source_id" of every entry of kind "local_folder", in order.
std::vector<std::string> local_folder_source_id(const json::Value& sources);

}  // namespace extra_dirs
