// A temporary directory for one test, removed with everything in it when the test ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  // Under `parent` instead of the system's temporary folder (a memory file system, say).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes the file (its parent directories made first), replacing what was there.
void write_file(const std::filesystem::path& file, std::string_view content = "x");
// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);
// `bytes` bytes of content that differs from block to block, for files larger than any buffer
// on their way (a misplaced chunk shows).
std::string patterned(std::size_t bytes);
// The bytes of every regular file below `root`, as a multiset: which versions a folder holds,
// whatever their names.
std::multiset<std::string> file_contents(const std::filesystem::path& root);
// Every file below `root` by its relative path: the bytes of a regular file, "->" followed by
// the target for a symbolic link (never followed).
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

}  // namespace testing_support
