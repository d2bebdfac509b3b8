// Token-bounded prefix replacement over UTF-8 text.

#include "session_format/rewrite.h"

#include "json/write.h"
#include "unicode/case.h"

namespace zv_session_format::rewrite {

namespace {

// Finds each occurrence of the old prefix, looks at the character on either side, and copies the
// text out with the standalone occurrences replaced. Both prefixes are trimmed first and, for
// JSON, escaped, so the search runs on the raw text without parsing it.
std::string_view trim_separators(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

std::string json_inside(std::string_view s) {
  std::string quoted;
  json::write_string(s, quoted);
  return quoted.substr(1, quoted.size() - 2);
}

bool joins_token(char32_t c) { return c == '-' || c == '.' || c == '_' || unicode::is_letter_or_digit(c); }

// The character that ends just before `pos` (the text is valid UTF-8 or at least ASCII there).
char32_t char_before(std::string_view text, std::size_t pos) {
  // Needs `pos` > 0, which the caller's test for `pos == 0` ensures. Continuation bytes are
  // stepped over: for "é" (C3 A9) the start moves from A9 back to C3.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  return unicode::next_char(text, at);
}

}  // namespace

std::string rewrite_prefix(std::string_view text, std::string_view old_prefix, std::string_view new_prefix, bool json) {
  old_prefix = trim_separators(old_prefix);
  new_prefix = trim_separators(new_prefix);
  // Compared after trimming, so "/w/p" and "/w/p/" count as unchanged and "/" as empty; an empty
  // `from` would keep the loop below from advancing.
  if (old_prefix.empty() || old_prefix == new_prefix) return std::string(text);
  std::string from = json ? json_inside(old_prefix) : std::string(old_prefix);
  std::string to = json ? json_inside(new_prefix) : std::string(new_prefix);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string_view::npos) {
    std::size_t end = pos + from.size();
    bool bounded = (pos == 0 || !joins_token(char_before(text, pos)));
    if (bounded && end < text.size()) {
      std::size_t at = end;
      bounded = !joins_token(unicode::next_char(text, at));
    }
    if (bounded) {
      out.append(text.substr(copied, pos - copied));
      out.append(to);
      copied = end;
    }
    // An occurrence left alone does not move `copied`, so it goes out with the next stretch of
    // text.
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace zv_session_format::rewrite
