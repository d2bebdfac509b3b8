// Fuzz target for the SKILL.md front-matter reader: any text gives at most two issues in their
// order, no field without a block, fields no longer than the text, and the same answer twice.

#include <cstddef>
#include <cstdint>
#include <string>

#include "unicode/text.h"
#include "zv_discovery/frontmatter.h"

using zv_discovery::FormatIssue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = unicode::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto parsed = zv_discovery::frontmatter::parse_skill("skill-dir", text);
  if (parsed.issues.size() > 2) __builtin_trap();
  const bool missing = !parsed.issues.empty() && parsed.issues[0] == FormatIssue::FrontmatterMissing;
  if (missing && (parsed.issues.size() != 1 || parsed.name || parsed.description || parsed.version)) __builtin_trap();
  for (const auto* field : {&parsed.name, &parsed.description, &parsed.version}) {
    if (*field && (field->value().empty() || field->value().size() > text.size())) __builtin_trap();
  }
  if (!parsed.name && !missing && (parsed.issues.empty() || parsed.issues[0] != FormatIssue::MissingName)) __builtin_trap();
  if (zv_discovery::frontmatter::parse_skill("skill-dir", text) != parsed) __builtin_trap();
  return 0;
}
