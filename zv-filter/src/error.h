// The two ways a filter walk can fail: an ignore layer that does not parse, a directory that
// cannot be listed.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace zv_filter {

struct Error {
  enum class Kind : std::uint8_t { Gitignore, ReadDir };
  Kind kind = Kind::Gitignore;
  // Gitignore: the layer's folder-relative base (empty for the root and the user excludes).
  // ReadDir: the directory's full path.
  std::string path;
  std::string cause;   // the parser's reason (Gitignore)
  std::error_code io;  // the listing failure (ReadDir)
  // Gitignore: the failing layer is the caller's own excludes, not an ignore file of the
  // folder (both have the empty base when the file is the root's).
  bool from_excludes = false;

  static Error gitignore(std::string base, std::string cause);
  static Error read_dir(std::string dir, std::error_code io);

  // "failed to parse .gitignore (base): cause" or "failed to read directory (path): cause".
  std::string message() const;
};

}  // namespace zv_filter
