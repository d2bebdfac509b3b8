// Local path labels of sync folders.

#include "devices/path_label.h"

#include <vector>

namespace devices {

// Cuts the path into views at either separator in one pass, then builds the label from the end of
// the list: "C:\work\app\" gives "work/app".
std::string path_label(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end, so the last piece is closed like the others.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return std::string(pieces.back());
  std::string label(pieces[pieces.size() - 2]);
  label += '/';
  label += pieces.back();
  return label;
}

}  // namespace devices
