// The command deny rules: patterns searched in a whole command line before it runs.
#pragma once

#include <string_view>

namespace deny {

struct Pattern {
  std::string_view regex;
  std::string_view compile_failure;

  // Compiled once per process on first use.
  bool search(std::string_view text) const;
};

inline constexpr Pattern FORK_BOMB{R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)", "fork bomb rule"};

}  // namespace deny
