// Folders that git opens as a repository whatever their name: one that holds HEAD beside
// objects and refs, or beside commondir (which lends it another folder's objects, refs and
// config). Git reads such a folder's config, hooks included, when a command runs in or below
// the work tree it names, so everything in it counts as repository metadata.
#pragma once

#include <string_view>

namespace zv_filter {

// The entries of one folder that decide whether git takes it for a repository.
struct RepoMarks {
  bool head = false;
  bool objects = false;
  bool refs = false;
  bool common_dir = false;

  // Counts an entry by its name, folded as the name tests fold segments, so that a
  // case-insensitive file system cannot turn "head" into HEAD behind the test.
  void add(std::string_view name);
  bool opens_as_repository() const { return head && ((objects && refs) || common_dir); }
};

// The marks present in the open folder `dir`, looked up under git's own names (so the file
// system resolves them as it does for git), together with `adding`, a name about to be made
// there (empty for none).
RepoMarks marks_at(int dir, std::string_view adding = {});

}  // namespace zv_filter
