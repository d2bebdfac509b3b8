// One folder-relative path that sync had to leave out, reported to the server in "skipped_paths".
#pragma once

#include <string>
#include <string_view>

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

}  // namespace sync_skipped
