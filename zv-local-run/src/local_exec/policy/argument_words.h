// Which sensitive locations the words of a program started without a shell reach: nothing
// expands them, so each is matched as the literal word it is, never read as a pattern.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_exec/policy/sensitive.h"

namespace policy {

// Every location (once each, in the order found) that one of the words names: a home form or
// the home folder followed by a location, a location's own path, a bare location when the
// program runs in the home folder or above it, or the word (or an option's value after "=")
// as a path from the working folder that lands inside a location. Nothing in mode "allow".
std::vector<local_exec::SensitiveHit> argument_hits(const local_exec::Sensitive& guard,
                                                    const std::vector<std::string>& words,
                                                    const std::optional<std::filesystem::path>& cwd);

}  // namespace policy
