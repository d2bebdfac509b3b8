// One folder-relative path that sync had to leave out, reported to the server in "skipped_paths".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace sync_skipped {

enum class SkipReason { WindowsInvalidName, CaseCollision };

std::string_view to_word(SkipReason reason);

struct SkippedPath {
  std::string path;
  SkipReason reason = SkipReason::WindowsInvalidName;

  // {"path", "reason"}.
  json::Value to_value() const;
};

// Sets "skipped_paths" of the object `body` to the list's records (even an empty list); without
// a list the body is left alone.
void put_field(json::Value& body, const std::optional<std::vector<SkippedPath>>& list);

}  // namespace sync_skipped
