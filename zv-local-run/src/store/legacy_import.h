// The one-time copy of an older helper's folder records (project working folders and sync
// folder paths) from its own state file into this helper's store, once per directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace legacy_import {

// Where an older helper kept its data when the desktop names no directories: on macOS only,
// under the home directory, unless that is the data directory itself.
std::vector<std::filesystem::path> default_legacy_dirs(std::string_view platform,
                                                       const std::filesystem::path& home,
                                                       const std::filesystem::path& data_dir);

// Whether two paths name the same directory: by their canonical forms when both exist,
// otherwise by their components as written ("//", a trailing "/" and inner "." ignored).
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the "local_exec.workdir." and "sync_folder_path:" records whose value is an absolute
// path and that this store does not hold yet, then marks the directory done. Returns the
// number copied; 0 when the directory has no state file or was already imported.
store::Result<std::uint64_t> import_folder_records(store::SharedStore& shared,
                                                   const std::filesystem::path& dir);

}  // namespace legacy_import
