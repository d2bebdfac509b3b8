// Version string of the built-in rules with user excludes.

#include "sync_engine/filter_rules_version.h"

#include <set>

#include "filter_rules/filter_hello.h"
#include "sync_engine/path_tag.h"

namespace sync_engine {

// Derives a version that depends on which excludes are given, not on their order or repetition:
// "b", "a", "b" and "a", "b" both hash the text a, line feed, b.
std::string filter_rules_version(std::span<const std::string> excludes) {
  const std::string base = std::to_string(filter_rules::kBuiltinRules);
  if (excludes.empty()) return base;
  const std::set<std::string> unique(excludes.begin(), excludes.end());
  std::string joined;
  bool first = true;
  for (const std::string& e : unique) {
    if (!first) joined += '\n';
    first = false;
    joined += e;
  }
  return base + "+" + sha256_hex(joined).substr(0, 12);
}

}  // namespace sync_engine
