// The sensitive locations: paths relative to the home folder ("/" between parts) that cloud
// sessions may not use without the user's consent, each with its display label.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace policy {

struct SensitiveRow {
  std::string_view location;  // also the location's table name
  std::string_view label;
};

inline constexpr std::size_t kSensitiveRows = 102;

const std::array<SensitiveRow, kSensitiveRows>& sensitive_rows();

// The label of the row whose location equals `location` exactly.
std::optional<std::string_view> sensitive_label(std::string_view location);

}  // namespace policy
