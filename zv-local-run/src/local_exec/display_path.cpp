// The home folder shown as "~" in paths that people read.

#include "local_exec/display_path.h"

namespace remote {

std::string display_path(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  if (home == "/") return path.starts_with('/') ? "~" + std::string(path) : std::string(path);
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

}  // namespace remote
