// UTF-8 validity and Unicode White_Space trimming, the two text checks the protocol relies on.
#pragma once

#include <string_view>

namespace unicode {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends. The input must be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace unicode
