// Folders that git opens as a repository whatever their name: one that holds HEAD beside
// objects and refs, or beside commondir (which lends it another folder's objects, refs and
// config). Git reads such a folder's config, hooks included, when a command runs in or below
// the work tree it names: on disk everything in one counts as repository metadata, and where
// both sides' entries are known at once, the entries that would make one are kept back.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The marks present in the folder `under` of the open folder `dir` ("" for `dir` itself, else
// "/"-separated and ending in "/"), looked up under git's own names (so the file system
// resolves them as it does for git), together with `adding`, a name about to be made there
// (empty for none).
RepoMarks marks_at(int dir, std::string_view adding = {}, std::string_view under = {});

using RepoFolders = std::set<std::string, std::less<>>;
// The folders ("" for the root) that would open as repositories once every one of `paths`
// (files and folders, "/"-separated) is there, decided from the names alone.
RepoFolders repository_folders(const std::vector<std::string_view>& paths);
// Whether the path is, or lies below, an entry of one of those folders that makes it a
// repository (HEAD, objects, refs, commondir) or that git takes commands from (config,
// config.worktree, hooks). Without the first the folder is no repository; the rest of it is
// ordinary content.
bool repository_entry(const RepoFolders& folders, std::string_view path);

}  // namespace zv_filter
