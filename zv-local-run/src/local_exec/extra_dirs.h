// How a project's extra directories join its roots, and which of the project's server sources
// are local folders (extra directories tied to any other source are dropped).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"

namespace extra_dirs {

// The roots, then each extra directory that exists and lies inside none of the folders
// already listed (counting those appended before it).
std::vector<std::filesystem::path> merge_roots(std::vector<std::filesystem::path> roots,
                                               const std::vector<std::filesystem::path>& extra);

// The "source_id" of every entry of kind "local_folder", in order.
std::vector<std::string> local_folder_source_id(const json::Value& sources);

}  // namespace extra_dirs
