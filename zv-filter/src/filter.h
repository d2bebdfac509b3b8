// The sync file filter of one rules version: git metadata, built-in tool and credential
// directories, secret-file names, the attachments folder, and layered ignore files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gitignore/gitignore.h"

namespace zv_filter {

// Why a path is left out of sync; `detail` names the rule: the built-in directory, the
// secret-file pattern, the attachments folder, or the base of the ignoring layer.
struct Exclusion {
  // Git: inside version-control metadata (".git", ".hg" or ".svn").
  enum class Kind : std::uint8_t { Git, BuiltinDir, SecretFile, Attachments, Ignored, PrivateKey };
  Kind kind;
  std::string detail;

  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

// One ignore file's rules, applying to the paths strictly below `base` (all paths for "").
struct Layer {
  std::string base;
  gitignore::Gitignore matcher;
};

inline constexpr std::string_view kAttachmentsDir = ".zv-attachments";

class Filter {
 public:
  // Versions above 2 are 3, all others 2.
  static Filter with_version(bool include_git, std::uint32_t version);

  // Adds the ignore file found in `dir` (folder-relative). A line the matcher refuses fails
  // the whole file and leaves the filter as it was.
  std::expected<void, Error> add_gitignore(std::string_view dir, std::string_view text);

  // Nothing when the path takes part in sync. The first excluded prefix decides, so nothing
  // below an excluded directory comes back in.
  std::optional<Exclusion> decide(std::string_view path, bool is_dir) const;
  bool is_included(std::string_view path, bool is_dir) const { return !decide(path, is_dir); }
  // `decide` for a file, then the private-key test on its first bytes.
  std::optional<Exclusion> decide_with_head(std::string_view path, std::string_view head) const;

  // For walkers that descend only into included directories: decides `path` (whose last
  // segment is `name`) on its own segment alone, its parents being included and outside git.
  std::optional<Exclusion> decide_entry(std::string_view path, std::string_view name, bool is_dir) const;

  std::uint32_t version() const { return version_; }
  bool include_git() const { return include_git_; }
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  // The tests of one segment (already folded; not a git segment) at `prefix`.
  std::optional<Exclusion> test_segment(std::string_view prefix, std::string_view folded, bool is_dir) const;

  std::vector<Layer> layers_;  // deepest base first; equal depths in the order added
  std::uint32_t version_ = 2;
  bool include_git_ = false;
};

}  // namespace zv_filter
