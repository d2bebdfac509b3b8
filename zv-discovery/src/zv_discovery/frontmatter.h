// The frontmatter of a SKILL.md: a block of "key: value" lines between two "---" lines,
// read by a small line grammar of its own, and the format checks of a skill's name and
// description.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv_discovery/inventory_item.h"

namespace zv_discovery::frontmatter {

struct ParsedSkill {
  std::vector<FormatIssue> issues;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> version;

  friend bool operator==(const ParsedSkill&, const ParsedSkill&) = default;
};

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxDescriptionChars = 1024;

// `text` must be valid UTF-8. Never fails: malformed content becomes issues.
ParsedSkill parse_skill(std::string_view dir_name, std::string_view text);

}  // namespace zv_discovery::frontmatter
