// Folding of path segments for the filter's built-in name tests, which must not be fooled by
// letter case or invisible characters, and the tests for version-control metadata segments.
#pragma once

#include <string>
#include <string_view>

namespace zv_filter {

// Drops zero-width and direction-control characters, maps long s to "s" and applies the
// full Unicode lower-case mapping. Bytes that are not UTF-8 are kept as they are.
std::string fold_segment(std::string_view segment);

// ".git" whatever its case and trailing dots or spaces, or the short name "git~1".
bool is_git_segment(std::string_view segment);
// The same test on a segment that is already folded.
bool is_git_folded(std::string_view folded);

// True when any "/"-separated segment of the path is a git segment.
bool has_git_segment(std::string_view path);

// The metadata folder of another version-control tool (".hg", ".svn"), in the same folded,
// trailing-dot-and-space-stripped form; its tools open it wherever it lies, as git does ".git".
bool is_other_vcs_folded(std::string_view folded);
// A git segment or one of those.
bool is_vcs_segment(std::string_view segment);
// True when any "/"-separated segment of the path is a version-control metadata segment.
bool has_vcs_segment(std::string_view path);

}  // namespace zv_filter
