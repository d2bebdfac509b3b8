// The filter rules version string that stands for the built-in rules plus a set of user
// excludes, when the server did not name one.
#pragma once

#include <span>
#include <string>

namespace sync_engine {

// "2" without excludes; else "2+" and the first 12 hex digits of the SHA-256 of the sorted,
// de-duplicated excludes joined by line feeds.
std::string filter_rules_version(std::span<const std::string> excludes);

}  // namespace sync_engine
