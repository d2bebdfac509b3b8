// Counting processes by their command lines in /proc.

#include "process_table.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testing_support {

std::size_t sleeping(const std::string& marker) {
  const std::string wanted = std::string("sleep\0", 6) + marker + std::string(1, '\0');
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    n += std::string(std::istreambuf_iterator<char>(in), {}) == wanted;
  }
  return n;
}

}  // namespace testing_support
