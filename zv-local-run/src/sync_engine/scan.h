// The local scan: the folder walked under the sync file filter and every included regular
// file hashed into the local manifest, with the directories above them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync_engine/local_entry.h"
#include "sync_engine/sync_error.h"

namespace sync_engine {

inline constexpr std::string_view kTempPrefix = ".zv-sync-tmp-";

// Where the scan hashes: `post` runs a job on some thread, and up to `workers` threads hash
// at once (the scanning thread among them). The default hashes on the calling thread alone.
struct HashPool {
  std::function<void(std::function<void()>)> post;
  unsigned workers = 1;
};

// The runtime's blocking pool, as wide as the cores this process may use.
HashPool blocking_hash_pool();

// Blocking. Fails with local_io when a directory cannot be listed, an ignore file or exclude
// does not parse, an included file cannot be read (the first such file in path order
// decides) or a parent directory's status cannot be read. When the files' total size passes
// `size_limit`, nothing is hashed: the entries come without content ids, enough for the size
// check that then fails the run, and only files that cannot be opened fail the scan. The paths
// under our temporary names, never part of the manifest, go to `temps` when given, and the
// folders passed over as repositories under other names to `repositories`.
std::expected<LocalManifest, SyncError> scan_versioned(const std::filesystem::path& root,
                                                       std::span<const std::string> excludes,
                                                       std::uint32_t version, const HashPool& pool = {},
                                                       std::optional<std::uint64_t> size_limit = std::nullopt,
                                                       std::vector<std::string>* temps = nullptr,
                                                       std::vector<std::string>* repositories = nullptr);

}  // namespace sync_engine
