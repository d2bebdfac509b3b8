// The model list of one harness as "harness.models" answers it: each model with only the
// attributes the harness reported, and when the list was fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness_kind.h"
#include "json/value.h"

namespace harness {

struct HarnessModel {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  // Written whenever set, so a reported false stays false rather than vanishing.
  std::optional<bool> is_default;
  std::optional<std::string> resolved;
  std::optional<std::string> label;
  // Written whenever set, also when empty: "no efforts" differs from "not reported".
  std::optional<std::vector<std::string>> supported_efforts;
  std::optional<std::string> default_effort;

  // "id" always; every other key only when set.
  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<HarnessModel>& list);

  friend bool operator==(const HarnessModel&, const HarnessModel&) = default;
};

struct ModelsResult {
  HarnessKind kind = HarnessKind::ClaudeCode;
  std::vector<HarnessModel> models;
  std::int64_t fetched_at = 0;  // milliseconds since the Unix epoch
  bool cached = false;

  // {"kind", "models", "fetched_at", "cached"}, all always written.
  json::Value serialize() const;
};

}  // namespace harness
