// Refusal and found texts. Strings are shown quoted with the escapes a reader of a log line can
// tell apart: \" \\ \0 \t \r \n, and \u{hex} for characters that would not show.

#include "json/refusal.h"

#include <fmt/format.h>

#include "json/write.h"

namespace json {

namespace {

// Decodes one UTF-8 character at s[i] and steps past it; a malformed sequence yields U+FFFD
// for its first byte. Values built by hand may hold such bytes; parsed text never does.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  std::size_t n = c0 >= 0xF0 ? 3 : c0 >= 0xE0 ? 2 : c0 >= 0xC0 ? 1 : 0;
  if (n == 0 || i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c0 & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += n + 1;
  return cp;
}

struct Range {
  char32_t lo, hi;
};

// Characters shown as \u{…}: format and separator characters, spaces other than U+0020,
// private use, non-characters, and the combining marks that would attach to the quote.
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
    {0x3000, 0x3000}, {0x3099, 0x309A},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

bool hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  if (c < 0xA0) return false;
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+nFFFE and U+nFFFF
  for (const Range& r : kHidden) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 10);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = decode(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (hidden(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string found_float(double d) {
  std::string out = "floating point `";
  write_f64(d, out);
  out.push_back('`');
  return out;
}

std::string found_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string found_signed(std::int64_t n) { return fmt::format("integer `{}`", n); }

std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      return found_unsigned(v.as_u64());
    case Kind::I64:
      return found_signed(v.as_i64());
    case Kind::F64:
      return found_float(v.as_f64());
    case Kind::String:
      return found_string(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "map";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string out = fmt::format("unknown variant `{}`, ", word);
  if (words.empty()) {
    out += "there are no variants";
    return out;
  }
  out += "expected ";
  if (words.size() == 1) {
    out += fmt::format("`{}`", words[0]);
  } else if (words.size() == 2) {
    out += fmt::format("`{}` or `{}`", words[0], words[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("`{}`", words[i]);
    }
  }
  return out;
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace json
