// One probed harness as "harness.detect" and the harness-choice views show it.
// Plain data; the probing that fills it lives with detection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness/harness_kind.h"
#include "json/value.h"

namespace harness {

struct Detected {
  HarnessKind kind = HarnessKind::ClaudeCode;
  std::optional<std::string> path;     // null when nothing was found
  std::optional<std::string> version;  // null when no version was obtained
  DetectStatus status = DetectStatus::None;
  bool hostable = false;
  std::optional<std::string> min_version;
  std::string install_url;

  // All seven keys, always: "kind", "path", "version", "status", "hostable", "minVersion",
  // "installUrl" (the last two camelCase, as the desktop reads them).
  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<Detected>& list);

  friend bool operator==(const Detected&, const Detected&) = default;
};

// The answer of "harness.detect": every probed harness and the default one, null when unset.
struct DetectResult {
  std::vector<Detected> items;
  std::optional<HarnessKind> default_kind;

  json::Value serialize() const;
};

}  // namespace harness
