// The search walk and glob matcher that "glob" and "grep" share: hidden entries, ignore files
// and links left out, sensitive locations skipped file by file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_exec/exec/op_error.h"
#include "local_exec/policy/roots.h"

namespace exec {

// A compiled glob: "*" and "?" never cross "/", "**" components span directories, {a,b}
// alternatives, [..] classes, "\" escapes. Case-sensitive.
class GlobMatcher {
 public:
  GlobMatcher();
  ~GlobMatcher();
  GlobMatcher(GlobMatcher&&) noexcept;
  GlobMatcher& operator=(GlobMatcher&&) noexcept;
  // `subject` is a file name or a "/"-separated relative path.
  bool matches(std::string_view subject) const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The matcher and whether the pattern has no "/" (then it is matched against names alone);
// "protocol" "glob 模式无效" when it does not compile.
std::expected<std::pair<GlobMatcher, bool>, local_exec::OpError> compile_glob(std::string_view pattern);

struct WalkEntry {
  std::filesystem::path path;
  bool is_file = false;  // a regular file (links are never reported)
};

// Depth-first over the tree below `start`, in listing order, under the ignore rules of every
// directory on the way and of the start's parents, and, anchored at the work tree of the
// innermost repository that holds a path, its info/exclude and the user's global ignore file.
class SearchWalk {
 public:
  explicit SearchWalk(std::filesystem::path start);
  ~SearchWalk();
  SearchWalk(SearchWalk&&) noexcept;
  // The next entry, or nothing at the end. Unreadable entries are passed over.
  std::optional<WalkEntry> next();
  const std::filesystem::path& start() const { return start_; }

  struct State;

 private:
  std::unique_ptr<State> s_;
  std::filesystem::path start_;
};

SearchWalk search_walker(const std::filesystem::path& start);

// Every regular file of the walk that the roots do not skip as sensitive, in walk order.
std::vector<std::filesystem::path> walk_files(SearchWalk walk, const local_exec::Roots& roots);

bool has_nul(std::string_view bytes);

// The path of `file` relative to `start`, "/"-joined; nothing when it has no name below it.
std::optional<std::string> relative_subject(const std::filesystem::path& start, const std::filesystem::path& file,
                                            bool name_only);

}  // namespace exec
