// The sensitive-directory test over folded segments.

#include "sync_engine/sensitive_dir.h"

#include <string>
#include <vector>

#include "fold.h"

namespace sync_engine {

// Splits the path at each '/' into folded segments, then scans the directory ones and returns at
// the first match.
bool is_sensitive_dir(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t start = 0;
  // Each pass pushes before it tests for the end, so even an empty path gives one segment and
  // size() - 1 below cannot wrap.
  while (true) {
    const std::size_t slash = path.find('/', start);
    segs.push_back(zv_filter::fold_segment(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::size_t dirs = segs.size() - 1;  // the last segment is the file's own name
  for (std::size_t i = 0; i < dirs; ++i) {
    if (segs[i] == ".codex" || segs[i] == ".claude") return true;
    // Both names of a pair must be directories: a file at ".github/workflows" has dirs == 1, so no
    // pair is tried.
    if (i + 1 < dirs) {
      if (zv_filter::is_git_folded(segs[i]) && segs[i + 1] == "hooks") return true;
      if (segs[i] == ".github" && segs[i + 1] == "workflows") return true;
    }
  }
  return false;
}

}  // namespace sync_engine
