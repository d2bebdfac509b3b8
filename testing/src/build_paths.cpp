// Paths of the programs the tests start, relative to the running test program.

#include "build_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace testing_support {

// These functions give tests the paths of helper programs and a folder outside a sandbox's
// writable places. Locations start from the /proc/self/exe link, so the current directory plays no
// part. folder_outside and reachable_program share lies_in_any as their test, and the folder found
// by the first is meant as the copy target of the second.
std::string beside_test_binary(std::string_view relative) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}

namespace {

bool lies_in_any(const std::filesystem::path& canon, const std::vector<std::filesystem::path>& places) {
  return std::any_of(places.begin(), places.end(), [&](const std::filesystem::path& w) {
    // Compares whole path components, not text: /tmp/a against /tmp gives "a" and lies inside,
    // /srv gives "../srv" and does not. The place itself gives "." and counts as inside.
    auto rel = canon.lexically_relative(std::filesystem::weakly_canonical(w));
    return !rel.empty() && *rel.begin() != "..";
  });
}

}  // namespace

std::filesystem::path folder_outside(const std::vector<std::filesystem::path>& writable) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  for (fs::path candidate : {fs::path(beside_test_binary("")), fs::path(home ? home : "/root"), fs::path("/var/cache"),
                             fs::path("/srv")}) {
    std::error_code ec;
    auto canon = fs::canonical(candidate, ec);
    // canonical fails for a missing folder, so such candidates drop out here together with those
    // this process cannot write.
    if (ec || ::access(canon.c_str(), W_OK) != 0) continue;
    if (!lies_in_any(canon, writable)) return canon;
  }
  ADD_FAILURE() << "no folder outside the sandbox's writable places";
  return "/nonexistent";
}

std::string reachable_program(const std::string& program, const std::vector<std::filesystem::path>& writable,
                              const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (!lies_in_any(fs::weakly_canonical(program), writable)) return program;
  const fs::path copy = folder / fs::path(program).filename();
  std::error_code ec;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << program << " to " << copy << ": " << ec.message();
  return copy.string();
}

std::string peers_dir() {
  const char* set = std::getenv("TANDREL_PEERS");
  if (set && *set) return set;
  // Test programs sit one folder below the build folder.
  return beside_test_binary("../peers");
}

}  // namespace testing_support
