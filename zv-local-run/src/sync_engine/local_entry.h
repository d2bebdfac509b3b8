// The local side's manifest: one entry per included file and per directory above one, keyed
// by project path in byte order, as the file channel carries it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json/value.h"
#include "sync_engine/content_id.h"

namespace sync_engine {

inline constexpr std::string_view kDirMarker = "dir";

struct LocalEntry {
  ContentId sha256;  // a SHA-256, or "dir"
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0 when unknown or before 1970
  std::uint32_t mode = 0;      // permission bits
  bool is_dir = false;

  // From a file's or directory's status (the digest is set by the caller for files).
  static LocalEntry from_stat(const struct ::stat& st, bool is_dir);

  // "path", "kind", then "size", "mtime_ms", "sha256", "mode" for a file, or "mtime_ms",
  // "mode" for a directory.
  json::Value manifest(std::string_view path) const;

  friend bool operator==(const LocalEntry&, const LocalEntry&) = default;
};

using LocalManifest = std::map<std::string, LocalEntry>;

}  // namespace sync_engine
