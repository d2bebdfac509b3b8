// The repository marks of a folder, by name and on disk.

#include "repo_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fold.h"

namespace zv_filter {

void RepoMarks::add(std::string_view name) {
  const std::string folded = fold_segment(name);
  if (folded == "head") head = true;
  if (folded == "objects") objects = true;
  if (folded == "refs") refs = true;
  if (folded == "commondir") common_dir = true;
}

RepoMarks marks_at(int dir, std::string_view adding) {
  RepoMarks marks;
  if (!adding.empty()) marks.add(adding);
  auto present = [dir](const char* name) {
    struct ::stat st{};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // Without HEAD nothing else matters; most folders stop at this one look-up.
  if (!marks.head && !present("HEAD")) return marks;
  marks.head = true;
  if (!marks.objects) marks.objects = present("objects");
  if (!marks.refs) marks.refs = present("refs");
  if (!marks.common_dir) marks.common_dir = present("commondir");
  return marks;
}

}  // namespace zv_filter
