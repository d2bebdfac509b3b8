// Paths of the programs the tests start, relative to the running test program.

#include "build_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace testing_support {

std::string beside_test_binary(std::string_view relative) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}

std::filesystem::path folder_outside(const std::vector<std::filesystem::path>& writable) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  for (fs::path candidate : {fs::path(beside_test_binary("")), fs::path(home ? home : "/root"), fs::path("/var/cache"),
                             fs::path("/srv")}) {
    std::error_code ec;
    auto canon = fs::canonical(candidate, ec);
    if (ec || ::access(canon.c_str(), W_OK) != 0) continue;
    const bool inside = std::any_of(writable.begin(), writable.end(), [&](const fs::path& w) {
      auto rel = canon.lexically_relative(fs::weakly_canonical(w));
      return !rel.empty() && *rel.begin() != "..";
    });
    if (!inside) return canon;
  }
  ADD_FAILURE() << "no folder outside the sandbox's writable places";
  return "/nonexistent";
}

std::string peers_dir() {
  const char* set = std::getenv("TANDREL_PEERS");
  if (set && *set) return set;
  // Test programs sit one folder below the build folder.
  return beside_test_binary("../peers");
}

}  // namespace testing_support
