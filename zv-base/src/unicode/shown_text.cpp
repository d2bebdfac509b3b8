// Escaping and cutting of texts shown to a person.

#include "unicode/shown_text.h"

#include "unicode/case.h"
#include "unicode/text.h"

namespace unicode {

namespace {

// Bad bytes are replaced first, so the loop below can step by whole characters. Each one kept is
// copied or escaped, with hex writing the digits high first, so 0x1B in 2 digits gives "1b".
// Characters past `keep` are only counted, for the closing note.
void hex(std::string& out, char32_t c, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(c >> shift) & 0xF]);
}

}  // namespace

std::string shown_text(std::string_view text, std::size_t keep) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() < 600 ? valid.size() : 600);
  std::size_t pos = 0, count = 0;
  while (pos < valid.size() && count < keep) {
    const std::size_t at = pos;
    const char32_t c = next_char(valid, pos);
    ++count;
    // Line feed, return and tab come before the C0 test, which would otherwise write them as
    // "\x0a" and the like.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      hex(out, c, 2);
    } else if (is_not_drawn(c)) {
      out += c > 0xFFFF ? "\\U" : "\\u";
      hex(out, c, c > 0xFFFF ? 8 : 4);
    } else {
      out.append(valid, at, pos - at);
    }
  }
  if (pos < valid.size()) {
    std::size_t left = 0;
    while (pos < valid.size()) {
      next_char(valid, pos);
      ++left;
    }
    out += "…（省略 " + std::to_string(left) + " 个字符）";
  }
  return out;
}

}  // namespace unicode
