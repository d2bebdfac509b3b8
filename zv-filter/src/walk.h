// Folder walks under the sync file filter: the sorted list of included files, and a bounded
// count of them for a quick look at a folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "filter.h"

namespace zv_filter {

// The sorted (by bytes) folder-relative paths of every included non-directory entry:
// regular files that hold no private key, and also links and special files. `excludes` are
// gitignore lines that form one layer at the root, ahead of the root's own .gitignore. Any
// directory that cannot be listed fails the walk. The folders passed over because they open as
// repositories under other names ("" for the root) go to `repositories` when given.
std::expected<std::vector<std::string>, Error> walk_versioned(const std::filesystem::path& root, bool include_git,
                                                              std::span<const std::string> excludes,
                                                              std::uint32_t version,
                                                              std::vector<std::string>* repositories = nullptr);
// The same listing without reading any file: files that hold a private key are listed too, for
// a caller that reads every listed file anyway and leaves those out itself by their heads
// (has_private_key_marker).
std::expected<std::vector<std::string>, Error> walk_versioned_unread(const std::filesystem::path& root, bool include_git,
                                                                     std::span<const std::string> excludes,
                                                                     std::uint32_t version,
                                                                     std::vector<std::string>* repositories = nullptr);
// Rules version 2 without user excludes.
std::expected<std::vector<std::string>, Error> walk(const std::filesystem::path& root, bool include_git);

struct ScanLimits {
  std::uint64_t max_files = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class StopReason : std::uint8_t { None, Deadline, MaxFiles };

struct ScanSummary {
  std::uint64_t file_count = 0;
  std::uint64_t byte_count = 0;
  std::uint64_t unreadable_dirs = 0;  // sub-directories that could not be listed, passed over
  StopReason stop_reason = StopReason::None;
};

// Counts what `walk_versioned` would list, stopping at `max_files` or the deadline; only the
// root failing to list is an error.
std::expected<ScanSummary, Error> summarize(const std::filesystem::path& root, bool include_git,
                                            std::span<const std::string> excludes, std::uint32_t version,
                                            const ScanLimits& limits);

}  // namespace zv_filter
