// The local side of a live session off the task: the live path filter with its gitignore
// layers loaded on demand, and the scan job that turns paths (or the whole folder) into
// outgoing changes against a copy of the base.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filter.h"
#include "sync_engine/local_entry.h"
#include "sync_engine/plan.h"
#include "sync_engine/sync_error.h"
#include "sync_live/live_out.h"

namespace sync_live {

using PathSet = std::set<std::string, std::less<>>;

class PathFilter {
 public:
  static PathFilter with_version(std::filesystem::path root, const std::vector<std::string>& excludes,
                                 std::uint32_t version);
  bool included(std::string_view path, bool is_dir);
  void load_gitignore(const std::string& dir);
  const zv_filter::Filter& filter() const { return filter_; }

 private:
  PathFilter(std::filesystem::path root, zv_filter::Filter f) : root_(std::move(root)), filter_(std::move(f)) {}
  std::filesystem::path root_;
  zv_filter::Filter filter_;
  std::set<std::string> loaded_;
};

// Every regular file under `dir` (folder-relative), entering only included directories.
void walk_files(const std::filesystem::path& root, const std::string& dir, PathFilter& filter, PathSet& out);

struct ScanInput {
  std::filesystem::path root;
  std::vector<std::string> excludes;
  sync_engine::SyncBase base;
  std::optional<PathSet> paths;  // none: the whole folder
  std::uint64_t max_file_bytes = sync_engine::kDefaultFileLimit;
  std::uint32_t rules = 2;
  bool listing = false;  // a full scan hands back its listing; otherwise it goes with the job
};

struct ScanResult {
  std::vector<Out> changes;  // moves, puts, deletes (deepest first), deleted directories
  std::optional<sync_engine::LocalManifest> listing;  // a full scan's when asked for, directories included
  // Paths found that are not sent, and why: files over the limit, repositories under other names.
  std::vector<std::pair<std::string, std::string>> left_out;
};

std::expected<ScanResult, sync_engine::SyncError> local_changes(const ScanInput& in);

// The part of `base` that a scan of `paths` reads: each path's entry and everything below it.
sync_engine::SyncBase base_for(const sync_engine::SyncBase& base, const PathSet& paths);

}  // namespace sync_live
