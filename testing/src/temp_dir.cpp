// Temporary directories under the system's temporary folder.

#include "temp_dir.h"

#include "deep_tree.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

// Gives a test a directory of its own and helpers to fill it and read it back. The directory
// exists from construction to destruction, so paths taken from it are good for that long.
TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string tmpl = (parent / "tandrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is taken from tmpl only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
  // A tree deeper than a path can name is left by remove_all.
  if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) remove_tree(path_);
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content can be read back on
  // return.
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string patterned(std::size_t bytes) {
  std::string out(bytes, '\0');
  // The first term repeats every 256 bytes and the second adds one per 4096-byte block: byte 0 is
  // 0, byte 4096 is 1. The whole pattern repeats after 1 MiB.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + i / 4096);
  return out;
}

std::multiset<std::string> file_contents(const std::filesystem::path& root) {
  std::multiset<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) out.insert(read_file(it->path()));
  }
  return out;
}

std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    // Links are tested first because is_regular_file follows them and would record the target's
    // bytes.
    if (it->is_symlink()) {
      out[rel] = "->" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

}  // namespace testing_support
