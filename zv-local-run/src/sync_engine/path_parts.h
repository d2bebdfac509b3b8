// The parts of a "/"-separated path in a synced folder: its name and the folder it lies in, as
// both sync tiers split a path to open its folder or to name a file beside it.
#pragma once

#include <string>
#include <string_view>

namespace sync_engine {

// The last segment; the whole path at the top of the folder.
inline std::string_view name_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder without its final "/"; empty at the top.
inline std::string_view dir_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The folder with its final "/"; empty at the top.
inline std::string_view folder_prefix(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The path of `name` in the folder of `path`.
inline std::string beside(std::string_view path, std::string_view name) {
  std::string out(folder_prefix(path));
  out += name;
  return out;
}

}  // namespace sync_engine
