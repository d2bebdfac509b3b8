// Who changed each side of a conflict: this computer's version and the cloud's, read from the
// incoming change, and written into the conflict report the server keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace conflicts {

struct ConflictSide {
  std::optional<std::string> modified_by_kind;  // "device" or "agent"
  std::optional<std::string> device_id;         // "dev_…", 4 to 64 bytes
  std::optional<std::string> session_id;        // "ses_…", 4 to 64 bytes
  std::optional<std::string> modified_at;       // RFC 3339 UTC, whole seconds

  bool empty() const { return !modified_by_kind && !device_id && !session_id && !modified_at; }
  // The present members, in declared order.
  json::Value to_value() const;
  friend bool operator==(const ConflictSide&, const ConflictSide&) = default;
};

struct ConflictSides {
  std::optional<std::uint64_t> auto_merged_count;
  ConflictSide local;
  ConflictSide cloud;

  // The sides of a conflict whose cloud version comes from `change`; `local_file` is the
  // absolute path of this computer's version. Never fails.
  static ConflictSides from_change(const json::Value& change, const std::filesystem::path& local_file,
                                   std::string_view device_id);
  // Sets "local", "cloud" (each when not empty) and "auto_merged_count" (when set) on an
  // object body; anything else is left alone.
  void extend_body(json::Value& body) const;
  friend bool operator==(const ConflictSides&, const ConflictSides&) = default;
};

}  // namespace conflicts
