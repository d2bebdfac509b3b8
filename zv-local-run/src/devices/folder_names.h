// Names a new sync folder is registered with: its display name and the merged exclusion list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devices {

// The path's last component (invalid UTF-8 replaced by U+FFFD), cut to 128 characters; none for
// the root, an empty path, or a path that ends in "..".
std::optional<std::string> display_name(const std::filesystem::path& path);

// Every entry of `first`, then of `second`, each text kept only where it first occurs.
std::vector<std::string> merge_excludes(const std::vector<std::string>& first,
                                        const std::vector<std::string>& second);

}  // namespace devices
