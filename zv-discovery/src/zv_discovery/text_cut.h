// Item texts are limited by characters, not bytes: counting and cutting valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "unicode/text.h"

namespace zv_discovery {

inline std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

inline std::string cut_chars(std::string_view s, std::size_t n) { return std::string(unicode::utf8_prefix(s, n)); }

inline constexpr std::size_t kNameChars = 128;
inline constexpr std::size_t kSourceRootChars = 255;
inline constexpr std::size_t kDescriptionChars = 1024;

}  // namespace zv_discovery
