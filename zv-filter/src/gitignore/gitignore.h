// A gitignore matcher: the lines of one ignore file, asked about paths relative to the
// directory that holds the file. The last matching line decides, as in git.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gitignore/glob.h"

namespace zv_filter::gitignore {

enum class Match : std::uint8_t {
  None,       // no line matches
  Ignore,     // the last matching line ignores the path
  Whitelist,  // the last matching line is a "!" line
};

class Gitignore {
 public:
  // Adds one line: blank lines and "#" comments add nothing. Refuses a line whose glob is
  // malformed (an unclosed "[", a dangling "\", a reversed range) with the reason.
  std::expected<void, std::string> add_line(std::string_view line);

  // `path` is relative to the ignore file's directory, "/"-separated, without a leading "/";
  // `is_dir` says whether it names a directory (lines ending in "/" match only those).
  // Only the path itself is tested, not the directories above it.
  Match matched(std::string_view path, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    Glob glob;
    bool whitelist = false;
    bool dir_only = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace zv_filter::gitignore
