// Writers of the too-large report and the lenient reader of the runner's largest files.

#include "sync/too_large.h"

#include <algorithm>

#include "sync/large_file_kind.h"

namespace sync_engine {
namespace {

// Only the first entries are looked at, so an oversized runner list cannot make the report,
// or the notification that carries it, grow without bound.
constexpr std::size_t kMaxEntries = 50;

}  // namespace

json::Value LargeFile::serialize() const {
  json::Object o;
  o.reserve(3);
  o.push_back("path", path);
  o.push_back("bytes", bytes);
  o.push_back("kind", kind);
  return o;
}

std::optional<LargeFile> LargeFile::from_value(const json::Value& entry) {
  const json::Value* path = entry.find("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  LargeFile row;
  row.path = path->as_string();
  const json::Value* kind = entry.find("kind");
  row.kind = kind != nullptr && kind->is_string() ? kind->as_string()
                                                   : std::string(large_file_kind(row.path));
  if (const json::Value* bytes = entry.find("bytes")) {
    if (bytes->is_u64()) {
      row.bytes = bytes->as_u64();
    } else if (bytes->is_i64() && bytes->as_i64() >= 0) {
      row.bytes = static_cast<std::uint64_t>(bytes->as_i64());
    }
  }
  return row;
}

std::vector<LargeFile> LargeFile::list_from_value(const json::Value& list) {
  std::vector<LargeFile> rows;
  const json::Array* entries = list.if_array();
  if (entries == nullptr) return rows;
  const std::size_t n = std::min(entries->size(), kMaxEntries);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto row = from_value((*entries)[i])) rows.push_back(std::move(*row));
  }
  return rows;
}

json::Value TooLarge::serialize() const {
  json::Object o;
  o.reserve(3);
  o.push_back("total_bytes", total_bytes);
  o.push_back("limit_bytes", limit_bytes);
  json::Array files;
  files.reserve(largest_files.size());
  for (const LargeFile& f : largest_files) files.push_back(f.serialize());
  o.push_back("largest_files", std::move(files));
  return o;
}

}  // namespace sync_engine
