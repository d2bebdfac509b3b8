// Parsing, proposing and checking filter rules numbers.

#include "filter_rules/filter_hello.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/refusal.h"
#include "unicode/text.h"

namespace filter_rules {

// Turns a version string such as "5+abc" into a number inside the supported range, announces it in
// the hello and checks the answer in the welcome. FilterHello::make relies on parse_version and
// clamps the outcome, while negotiated uses the same parser but refuses a number outside the range
// instead of clamping it. The text after the first "+" travels along unchanged and plays no part
// in choosing the number.
std::optional<std::uint32_t> parse_version(std::string_view version) {
  std::string_view number = version.substr(0, version.find('+'));
  number = unicode::is_utf8(number) ? unicode::trim(number) : number;
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value stays below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap; "4294967296" is refused at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

FilterHello FilterHello::make(std::string_view version, std::optional<std::uint32_t> preferred, RulesRange supported) {
  FilterHello h;
  h.preferred = preferred;
  h.supported = supported;
  // A preferred number wins even when the string parses: "2+abc" with 3 preferred starts from 3.
  const std::uint32_t start = preferred ? *preferred : parse_version(version).value_or(supported.min);
  h.version = std::clamp(start, supported.min, supported.max);
  const std::size_t plus = version.find('+');
  // "2+" leaves the suffix unset, so version_string writes "2" without a dangling plus; "2+a+b"
  // keeps "a+b".
  if (plus != std::string_view::npos && plus + 1 < version.size()) h.suffix = std::string(version.substr(plus + 1));
  return h;
}

std::string FilterHello::version_string() const {
  std::string s = std::to_string(version);
  if (suffix) s += "+" + *suffix;
  return s;
}

void FilterHello::apply(json::Object& hello) const {
  hello.push_back("filter_rules_version", version_string());
  hello.push_back("filter_rules_min", static_cast<std::uint64_t>(supported.min));
  hello.push_back("filter_rules_max", static_cast<std::uint64_t>(supported.max));
  if (preferred) hello.push_back("filter_rules_preferred", static_cast<std::uint64_t>(*preferred));
}

std::expected<std::uint32_t, std::string> FilterHello::negotiated(const json::Value& welcome) const {
  const json::Value* v = welcome.find("filter_rules_version");
  // A missing key or a value that is not a string counts as no choice, and our own proposal
  // stands.
  if (v == nullptr || !v->is_string()) return version;
  const std::string& text = v->as_string();
  if (auto n = parse_version(text); n && *n >= supported.min && *n <= supported.max) return *n;
  // found_string writes `string "…"` with the text quoted and escaped; keep only the quoted part.
  const std::string quoted = json::found_string(text).substr(std::string_view("string ").size());
  return std::unexpected(fmt::format("welcome.filter_rules_version {} is outside the supported range {}..={}", quoted,
                                     supported.min, supported.max));
}

}  // namespace filter_rules
