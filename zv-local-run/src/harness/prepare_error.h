// Why a harness cannot be used for a local run. The code word doubles as the method error's
// code, and the written object travels as that error's details.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/detected.h"
#include "harness/harness_kind.h"
#include "json/value.h"

namespace harness {

struct PrepareError {
  struct ChoiceNeeded {
    std::vector<Detected> options;
  };
  struct Old {
    HarnessKind kind = HarnessKind::ClaudeCode;
    std::optional<std::string> version;
    std::optional<std::string> min_version;
    std::string install_url;
  };
  struct NotHostable {
    HarnessKind kind = HarnessKind::ClaudeCode;
    std::string install_url;
  };
  struct NotInstalled {
    HarnessKind kind = HarnessKind::ClaudeCode;
    std::string install_url;
  };

  std::variant<ChoiceNeeded, Old, NotHostable, NotInstalled> variant;

  // "HARNESS_CHOICE_NEEDED", "HARNESS_OLD", "HARNESS_NOT_HOSTABLE" or "HARNESS_NOT_INSTALLED".
  std::string_view code() const;
  // "code" first, then the variant's keys; every key is written, only the version texts of
  // HARNESS_OLD may be null.
  json::Value serialize() const;
};

}  // namespace harness
