// Compact JSON writer: string escaping, integer and shortest round-trip float text.

#include "json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/string_scan.h"

namespace json {

namespace {

// 0: copy as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void write_u64(std::uint64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_i64(std::int64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// In indented form (depth not negative), a line break and two spaces per level of `level`.
void new_line(int depth, int level, std::string& out) {
  if (depth < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// `depth` is the nesting level of `v` in indented form, or -1 for compact text.
void write_any(const Value& v, std::string& out, int depth) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::U64:
      write_u64(v.as_u64(), out);
      return;
    case Kind::I64:
      write_i64(v.as_i64(), out);
      return;
    case Kind::F64:
      if (std::isfinite(v.as_f64())) {
        write_f64(v.as_f64(), out);
      } else {
        out.append("null");
      }
      return;
    case Kind::String:
      write_string(v.as_string(), out);
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        new_line(depth, depth + 1, out);
        write_any(e, out, depth < 0 ? depth : depth + 1);
      }
      if (!first) new_line(depth, depth, out);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        new_line(depth, depth + 1, out);
        write_string(k, out);
        out.append(depth < 0 ? ":" : ": ");
        write_any(e, out, depth < 0 ? depth : depth + 1);
      }
      if (!first) new_line(depth, depth, out);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Longer runs are stepped over many bytes at a time; a short string costs less one byte
    // at a time.
    if (s.size() - i >= 16) {
      bool high = false;  // not asked here: every byte but the special ones is copied as it is
      i = static_cast<std::size_t>(detail::find_special(s.data() + i, s.data() + s.size(), high) - s.data());
      if (i == s.size()) break;
    }
    char esc = kEscape[static_cast<unsigned char>(s[i])];
    if (esc == 0) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    if (esc == 'u') {
      unsigned char c = static_cast<unsigned char>(s[i]);
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(u, 6);
    } else {
      char e[2] = {'\\', esc};
      out.append(e, 2);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_f64(double d, std::string& out) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out.append("0.0");
    return;
  }
  // Shortest digits d1.d2d3…e±X, re-laid-out: digits and the position of the point.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
  char digits[20];
  int len = 0;
  for (const char* q = sci; q < e; ++q) {
    if (*q != '.') digits[len++] = *q;
  }
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp10);
  int kk = exp10 + 1;  // 10^(kk-1) <= d < 10^kk
  int k = kk - len;    // d = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(len));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(len - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(len));
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(len - 1));
    }
    out.push_back('e');
    char buf[8];
    auto er = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, er.ptr);
  }
}

void write(const Value& v, std::string& out) { write_any(v, out, -1); }

std::string to_string(const Value& v) {
  std::string out;
  write_any(v, out, -1);
  return out;
}

std::string to_indented_string(const Value& v) {
  std::string out;
  write_any(v, out, 0);
  return out;
}

}  // namespace json
