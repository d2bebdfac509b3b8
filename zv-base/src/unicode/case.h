// Unicode lower case and the letter/digit class, for matching that ignores letter case and for
// word boundaries that count every script's letters, not only ASCII ones.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

// Each character mapped to its simple Unicode lower case. Bytes that are not UTF-8 become U+FFFD.
std::string to_lower(std::string_view text);

// True for characters of the Unicode general categories L* (letters) and N* (numbers).
bool is_letter_or_digit(char32_t c);

// True for the characters that are not drawn as themselves but act on the text around them:
// controls (Cc), format characters (Cf: bidirectional controls, zero-width characters, tags)
// and the line and paragraph separators.
bool is_not_drawn(char32_t c);

// Decodes one character of valid UTF-8 at `pos` and moves `pos` past it; U+FFFD for a bad byte.
char32_t next_char(std::string_view text, std::size_t& pos);

// Only the ASCII letters changed, every other byte kept: for names compared the way the
// system compares them (environment names, program names).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace unicode
