// The repository marks of a folder, by name and on disk.

#include "repo_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "fold.h"

namespace zv_filter {

void RepoMarks::add(std::string_view name) {
  const std::string folded = fold_segment(name);
  if (folded == "head") head = true;
  if (folded == "objects") objects = true;
  if (folded == "refs") refs = true;
  if (folded == "commondir") common_dir = true;
}

RepoMarks marks_at(int dir, std::string_view adding, std::string_view under) {
  RepoMarks marks;
  if (!adding.empty()) marks.add(adding);
  std::string path(under);
  auto present = [dir, &path, at = under.size()](const char* name) {
    path.resize(at);
    path += name;
    struct ::stat st{};
    return ::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // Without HEAD nothing else matters; most folders stop at this one look-up.
  if (!marks.head && !present("HEAD")) return marks;
  marks.head = true;
  if (!marks.objects) marks.objects = present("objects");
  if (!marks.refs) marks.refs = present("refs");
  if (!marks.common_dir) marks.common_dir = present("commondir");
  return marks;
}

RepoFolders repository_folders(const std::vector<std::string_view>& paths) {
  std::map<std::string, RepoMarks, std::less<>> marks;
  for (const std::string_view path : paths) {
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
      RepoMarks one;
      one.add(name);
      if (one.head || one.objects || one.refs || one.common_dir) {
        const std::string_view dir = start == 0 ? std::string_view() : path.substr(0, start - 1);
        marks.try_emplace(std::string(dir)).first->second.add(name);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  RepoFolders out;
  for (const auto& [dir, m] : marks) {
    if (m.opens_as_repository()) out.insert(dir);
  }
  return out;
}

bool repository_entry(const RepoFolders& folders, std::string_view path) {
  if (folders.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (folders.contains(start == 0 ? std::string_view() : path.substr(0, start - 1))) {
      const std::string name = fold_segment(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
      if (name == "head" || name == "objects" || name == "refs" || name == "commondir" || name == "config" ||
          name == "config.worktree" || name == "hooks") {
        return true;
      }
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace zv_filter
