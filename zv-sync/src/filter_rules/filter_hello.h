// Which numbered filter rules a sync session applies: the version string the server hands
// over, what the helper proposes in its hello and how it checks the runner's choice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace filter_rules {

struct RulesRange {
  std::uint32_t min = 2;
  std::uint32_t max = 3;
};

// The built-in rules number and the range every hello announces.
inline constexpr std::uint32_t kBuiltinRules = 2;
inline constexpr RulesRange kSupported{2, 3};

// The rules number before the first "+", white space around it ignored; nothing for anything
// but plain decimal digits that fit 32 bits.
std::optional<std::uint32_t> parse_version(std::string_view version);

struct FilterHello {
  std::optional<std::string> suffix;  // after the first "+" of the ticket's string, when not empty
  std::optional<std::uint32_t> preferred;
  RulesRange supported;
  std::uint32_t version = kBuiltinRules;  // always inside `supported`

  // Starts from the preferred number, else the parsed string, else the minimum; clamps it.
  static FilterHello make(std::string_view version, std::optional<std::uint32_t> preferred, RulesRange supported);

  // The version, then "+" and the suffix when there is one.
  std::string version_string() const;
  // Appends "filter_rules_version", "filter_rules_min", "filter_rules_max" and, when set,
  // "filter_rules_preferred" to the hello under construction.
  void apply(json::Object& hello) const;
  // The rules number the runner's welcome settles on, or the refusal text.
  std::expected<std::uint32_t, std::string> negotiated(const json::Value& welcome) const;
};

}  // namespace filter_rules
