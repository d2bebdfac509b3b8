// The size pre-check of a project before any transfer: over the limit, the report names the
// largest files so the user sees what makes the project big.
#pragma once

#include <cstdint>
#include <optional>

#include "sync/too_large.h"
#include "sync_engine/local_entry.h"

namespace sync_engine {

inline constexpr std::size_t kLargestFiles = 50;

// Nothing when the files' total is at most `limit`; else the report with the 50 largest
// files, size descending, equal sizes in path order.
std::optional<TooLarge> precheck(const LocalManifest& manifest, std::uint64_t limit);

}  // namespace sync_engine
