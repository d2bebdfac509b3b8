// The search walk and glob matcher that "glob" and "grep" share: hidden entries, ignore files
// and links left out, sensitive locations skipped file by file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_exec/exec/op_error.h"
#include "local_exec/policy/roots.h"
#include "posix/unique_fd.h"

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
  std::string path;      // absolute
  bool is_file = false;  // a regular file (links are never reported)
  int dir = -1;          // the folder that holds it, open until the next step of the walk
  std::string_view name;
};

// Depth-first over the tree below `start`, in listing order, under the ignore rules of every
// directory on the way and of the start's parents, and, anchored at the work tree of the
// innermost repository that holds a path, its info/exclude and the user's global ignore file.
// Any depth is walked with a bounded number of open folders.
class SearchWalk {
 public:
  // `dir` is the folder at `start`, opened already (see hold_start).
  SearchWalk(std::filesystem::path start, posix::UniqueFd dir);
  ~SearchWalk();
  SearchWalk(SearchWalk&&) noexcept;
  // The next entry, or nothing at the end. Entries that are gone or not ours to read are
  // passed over; a folder the walk could not cover for any other reason (descriptors, memory,
  // I/O) ends it with that error, so that no result looks complete without being so.
  std::expected<std::optional<WalkEntry>, std::error_code> next();
  const std::filesystem::path& start() const { return start_; }

  struct State;

 private:
  std::unique_ptr<State> s_;
  std::filesystem::path start_;
};

// The start of a search, a path the roots resolved, opened without following a link on the way
// or at it: the folder that holds it (a root's own, as configured) and its name there, and
// the start itself when it is a folder. A link at the start is "path_denied".
struct HeldStart {
  posix::UniqueFd at;
  std::string name;
  bool is_file = false;  // a regular file
  posix::UniqueFd dir;   // the folder, when it is one
};
std::expected<HeldStart, local_exec::OpError> hold_start(const local_exec::Roots& roots,
                                                         const std::filesystem::path& start);

// Every regular file of the walk that the roots do not skip as sensitive, in walk order, handed
// to `use` as it is met until it answers false; a walk that could not cover its tree gives its
// error as "目录".
std::expected<void, local_exec::OpError> walk_files(SearchWalk walk, const local_exec::Roots& roots,
                                                    const std::function<bool(const WalkEntry&)>& use);

bool has_nul(std::string_view bytes);

// The path of `file` relative to `start`, "/"-joined; nothing when it has no name below it.
std::optional<std::string> relative_subject(const std::filesystem::path& start, std::string_view file,
                                            bool name_only);

}  // namespace exec
