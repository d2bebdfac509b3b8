// The report of a project too large to transfer: its size, the limit and its largest files;
// and the lenient reader of the runner's list of largest files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace sync_engine {

struct LargeFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string kind;  // "model", "archive", "video", "data", "other", or the runner's own word

  // Keys "path", "bytes", "kind", in that order.
  json::Value serialize() const;

  // One runner entry; none when it has no string "path". Never refuses: a missing or odd
  // "kind" is computed from the path, a missing or odd "bytes" is 0.
  static std::optional<LargeFile> from_value(const json::Value& entry);
  // The rows of the first 50 entries of a runner list (entries without a path still count);
  // anything but a list gives no rows.
  static std::vector<LargeFile> list_from_value(const json::Value& list);

  friend bool operator==(const LargeFile&, const LargeFile&) = default;
};

struct TooLarge {
  std::uint64_t total_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::vector<LargeFile> largest_files;

  json::Value serialize() const;
};

}  // namespace sync_engine
