// A temporary directory for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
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

}  // namespace testing_support
