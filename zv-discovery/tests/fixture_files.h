// Writing the small fixture trees the discovery tests scan and digest.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "rt/clock.h"

namespace discovery_fixture {

// Creates the missing folders, then the file with exactly these bytes.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A clock an hour ahead of the files: everything a test writes has settled for the digests kept
// between scans.
inline std::shared_ptr<rt::ManualClock> settled_clock() {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return std::make_shared<rt::ManualClock>(now + 3'600'000);
}

}  // namespace discovery_fixture
