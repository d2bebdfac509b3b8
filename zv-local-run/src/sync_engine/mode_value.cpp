// Lenient reader of peer file modes.

#include "sync_engine/mode_value.h"

#include <fstream>
#include <string>
#include <string_view>

namespace sync_engine {
namespace {

// Turns a mode given as a JSON number or as octal text into nine permission bits, and works out
// which bits a received file keeps. One text parser serves both a peer's value and the mask line
// of /proc/self/status, and the mask is cached on first use.
std::optional<std::uint32_t> octal(std::string_view s) {
  while (s.starts_with("0o")) s.remove_prefix(2);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v fits 32 bits before the next step and v * 8 + 7 cannot wrap.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t read_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    std::string_view v(line);
    if (!v.starts_with("Umask:")) continue;
    v.remove_prefix(6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (auto mask = octal(v); mask && *mask <= 0777) return *mask;
    break;
  }
  return 022;
}

}  // namespace

std::uint32_t process_umask() {
  static const std::uint32_t mask = read_umask();
  return mask;
}

std::uint32_t landed_mode(std::uint32_t mode) {
  const std::uint32_t bits = mode & 0777;
  // With a mask of 022, 0777 lands as 0755; with 0277, 0755 still lands as 0700.
  return (bits & ~process_umask()) | (bits & 0700);
}

std::optional<std::uint32_t> mode_value(const json::Value& value) {
  std::optional<std::uint32_t> bits;
  if (value.is_u64()) {
    bits = static_cast<std::uint32_t>(value.as_u64() & 0777);
  } else if (value.is_i64() && value.as_i64() >= 0) {
    bits = static_cast<std::uint32_t>(value.as_i64() & 0777);
  } else if (value.is_string()) {
    if (auto v = octal(value.as_string())) bits = *v & 0777;
  }
  // An empty optional does not equal 0, so it passes this test and is returned empty below.
  if (bits == 0u) return std::nullopt;
  return bits;
}

}  // namespace sync_engine
