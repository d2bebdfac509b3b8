// Paths of the programs the tests start, relative to the running test program.

#include "build_paths.h"

#include <cstdlib>
#include <filesystem>

namespace testing_support {

std::string beside_test_binary(std::string_view relative) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}

std::string peers_dir() {
  const char* set = std::getenv("TANDREL_PEERS");
  if (set && *set) return set;
  // Test programs sit one folder below the build folder.
  return beside_test_binary("../peers");
}

}  // namespace testing_support
