// Writing the small fixture trees the discovery tests scan and digest.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace discovery_fixture {

// Creates the missing folders, then the file with exactly these bytes.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace discovery_fixture
