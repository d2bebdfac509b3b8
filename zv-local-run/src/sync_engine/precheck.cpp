// Total size against the limit, and the largest files.

#include "sync_engine/precheck.h"

#include <algorithm>

#include "sync/large_file_kind.h"

namespace sync_engine {

std::optional<TooLarge> precheck(const LocalManifest& manifest, std::uint64_t limit) {
  std::uint64_t total = 0;
  std::vector<std::pair<const std::string*, std::uint64_t>> files;
  for (const auto& [path, entry] : manifest) {
    if (entry.is_dir) continue;
    total += entry.size;
    files.emplace_back(&path, entry.size);
  }
  if (total <= limit) return std::nullopt;
  const std::size_t keep = std::min(files.size(), kLargestFiles);
  // The manifest is in path order already, so a stable sort by size keeps equal sizes in it.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  TooLarge report{total, limit, {}};
  report.largest_files.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    report.largest_files.push_back({*files[i].first, files[i].second, std::string(large_file_kind(*files[i].first))});
  }
  return report;
}

}  // namespace sync_engine
