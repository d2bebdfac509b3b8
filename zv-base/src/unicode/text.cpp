// UTF-8 validation and White_Space trimming.

#include "unicode/text.h"

#include <cstdint>
#include <string>

namespace unicode {

namespace {

// Decodes the character that ends at `end` (exclusive); returns its start and code point.
// Assumes valid UTF-8.
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // `end` must be above 0, as end - 1 would wrap; the loop condition in trim gives that.
  // Continuation bytes have the form 10xxxxxx, so the walk back stops at the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The shift leaves just the payload bits of the lead byte, 0x0F for three bytes. E2 80 AE gives
  // 2, then 0x80, then 0x202E.
  char32_t cp = c & (0x7F >> n);
  for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = static_cast<std::size_t>(n);
  return cp;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, p, 8);
      // A set high bit means one of the eight bytes is not ASCII; the checks below take one
      // character, then this loop is tried again.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    // When the ASCII run ends exactly at the end, as with 16 letters, there is no byte left to
    // read at p.
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    // C0 and C1 could only begin overlong forms, so they fall to the last refusal, with stray
    // continuation bytes and F5 and up.
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
        return false;
      }
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // past U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's bytes and lives no longer than they do. When everything is
// white space, `begin` reaches the end, the second loop does not run and the view is empty.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    char32_t c = decode_at(text, begin, &len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = char_start_before(text, end);
    std::size_t len = 1;
    char32_t c = decode_at(text, start, &len);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}


namespace {

// Length of the well-formed sequence starting at p, or 0 with `bad` set to the length of the
// ill-formed prefix to replace (at least 1).
std::size_t valid_len(const unsigned char* p, std::size_t left, std::size_t* bad) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  int n;
  // Bounds for the second byte alone; narrowing them by lead byte rules out overlong forms,
  // surrogates and values past U+10FFFF without decoding.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // i counts the bytes accepted so far. E4 B8 followed by 'a' stops at 2, so both bytes become one
  // replacement and 'a' is read afresh; ED A0 80 stops at 1 and ends as three replacements.
  std::size_t i = 1;
  for (; i < static_cast<std::size_t>(n); ++i) {
    if (i >= left) break;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == static_cast<std::size_t>(n)) return i;
  *bad = i;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t bad = 0;
    std::size_t n = valid_len(p, left, &bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      out += "\xEF\xBF\xBD";
      // The bad prefix is at least 1 byte long, so each round moves forward.
      n = bad;
    }
    p += n;
    left -= n;
  }
  return out;
}

// Cuts fall between characters: "é中a" with n = 2 gives 2 + 3 = 5 bytes. An n larger than the text
// has returns it whole.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

}  // namespace unicode
