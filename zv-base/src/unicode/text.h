// UTF-8 validity and Unicode White_Space trimming, the two text checks the protocol relies on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends. The input must be valid UTF-8.
std::string_view trim(std::string_view text);

// Valid UTF-8 from bytes of the outside (program output, proc paths, proxy answers, close
// reasons): every maximal ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace unicode
