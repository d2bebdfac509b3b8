// Compiling and matching gitignore globs. A pattern is split at "/" first, so "*", "?" and
// classes only ever see one path component, and "**" components are matched over whole
// components with a memo, which keeps every pattern polynomial.

#include "gitignore/glob.h"

#include <array>

namespace zv_filter::gitignore {
namespace {

struct Decoded {
  char32_t c;
  std::size_t len;
};

// One UTF-8 character at `i`; a byte that does not start a well-formed one stands for itself.
Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1};
  char32_t c = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {b0, 1};
    c = (c << 6) | (b & 0x3f);
  }
  return {c, len};
}

struct NamedClass {
  std::string_view name;
  std::string_view ranges;  // pairs of inclusive bounds
};

constexpr std::array<NamedClass, 12> kNamed = {{
    {"alnum", "09AZaz"},
    {"alpha", "AZaz"},
    {"blank", "  \t\t"},
    {"cntrl", std::string_view("\x00\x1f\x7f\x7f", 4)},
    {"digit", "09"},
    {"graph", "!~"},
    {"lower", "az"},
    {"print", " ~"},
    {"punct", "!/:@[`{~"},
    {"space", "\t\r  "},
    {"upper", "AZ"},
    {"xdigit", "09AFaf"},
}};

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view p, bool anchored) {
  Glob g;
  if (!anchored) g.components_.push_back({true, {}});
  g.components_.push_back({});
  std::size_t i = 0;
  auto push = [&](Op op, std::uint32_t arg) { g.components_.back().tokens.push_back({op, arg}); };
  auto push_char_bytes = [&](std::size_t at, std::size_t len) {
    for (std::size_t k = 0; k < len; ++k) push(Op::Byte, static_cast<unsigned char>(p[at + k]));
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) return std::unexpected("dangling '\\' at the end of the pattern");
      const Decoded d = decode(p, i + 1);
      push_char_bytes(i + 1, d.len);
      i += 1 + d.len;
    } else if (c == '/') {
      g.components_.push_back({});
      ++i;
    } else if (c == '*') {
      push(Op::Star, 0);
      ++i;
    } else if (c == '?') {
      push(Op::AnyChar, 0);
      ++i;
    } else if (c == '[') {
      Class cls;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        cls.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      // Reads one member character (escapes allowed); false at the end of the pattern.
      auto member = [&](char32_t& out) {
        if (j < p.size() && p[j] == '\\') ++j;
        if (j >= p.size()) return false;
        const Decoded d = decode(p, j);
        out = d.c;
        j += d.len;
        return true;
      };
      while (j < p.size()) {
        if (p[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          const std::size_t end = p.find(":]", j + 2);
          if (end != std::string_view::npos) {
            const std::string_view name = p.substr(j + 2, end - j - 2);
            const NamedClass* found = nullptr;
            for (const NamedClass& n : kNamed) {
              if (n.name == name) found = &n;
            }
            if (found == nullptr) return std::unexpected("unknown character class [:" + std::string(name) + ":]");
            for (std::size_t k = 0; k + 1 < found->ranges.size(); k += 2) {
              cls.ranges.push_back({static_cast<unsigned char>(found->ranges[k]),
                                    static_cast<unsigned char>(found->ranges[k + 1])});
            }
            j = end + 2;
            continue;
          }
        }
        char32_t lo = 0;
        if (!member(lo)) break;
        char32_t hi = lo;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ++j;
          if (!member(hi)) break;
          if (hi < lo) return std::unexpected("invalid character range in a character class");
        }
        cls.ranges.push_back({lo, hi});
      }
      if (!closed) return std::unexpected("unclosed character class; missing ']'");
      g.classes_.push_back(std::move(cls));
      push(Op::Set, static_cast<std::uint32_t>(g.classes_.size() - 1));
      i = j;
    } else {
      push(Op::Byte, static_cast<unsigned char>(c));
      ++i;
    }
  }
  // A component of exactly two wildcards spans directories; "**" inside a longer component
  // is two ordinary stars. (An escaped "\*" became a Byte token, so it never qualifies.)
  for (Component& comp : g.components_) {
    if (comp.tokens.size() == 2 && comp.tokens[0].op == Op::Star && comp.tokens[1].op == Op::Star) {
      comp.recursive = true;
      comp.tokens.clear();
    }
  }
  g.basename_only_ = !anchored && g.components_.size() == 2 && !g.components_[1].recursive;
  g.recursive_after_.assign(g.components_.size() + 1, 0);
  for (std::size_t k = g.components_.size(); k-- > 0;) {
    g.recursive_after_[k] = g.components_[k].recursive || g.recursive_after_[k + 1];
  }
  return g;
}

bool Glob::match_component(const Component& comp, std::string_view name) const {
  const std::vector<Token>& t = comp.tokens;
  std::size_t p = 0, s = 0;
  std::size_t star_p = SIZE_MAX, star_s = 0;
  while (s < name.size()) {
    if (p < t.size()) {
      const Token tok = t[p];
      if (tok.op == Op::Star) {
        star_p = p++;
        star_s = s;
        continue;
      }
      if (tok.op == Op::Byte && static_cast<unsigned char>(name[s]) == tok.arg) {
        ++p;
        ++s;
        continue;
      }
      if (tok.op == Op::AnyChar || tok.op == Op::Set) {
        const Decoded d = decode(name, s);
        bool ok = true;
        if (tok.op == Op::Set) {
          const Class& cls = classes_[tok.arg];
          bool in = false;
          for (const Range& r : cls.ranges) in = in || (d.c >= r.lo && d.c <= r.hi);
          ok = in != cls.negated;
        }
        if (ok) {
          ++p;
          s += d.len;
          continue;
        }
      }
    }
    if (star_p == SIZE_MAX) return false;
    // Let the last star take one more character and retry what follows it.
    p = star_p + 1;
    star_s += decode(name, star_s).len;
    s = star_s;
  }
  while (p < t.size() && t[p].op == Op::Star) ++p;
  return p == t.size();
}

bool Glob::match_from(std::size_t pi, std::span<const std::string_view> path, std::size_t si,
                      std::vector<std::int8_t>& memo) const {
  const std::size_t np = components_.size();
  if (pi == np) return si == path.size();
  // Without "**" ahead, the rest must pair up one to one.
  if (!recursive_after_[pi] && np - pi != path.size() - si) return false;
  std::int8_t& seen = memo[pi * (path.size() + 1) + si];
  if (seen != 0) return seen > 0;
  bool result = false;
  const Component& comp = components_[pi];
  if (comp.recursive) {
    if (pi + 1 == np && pi != 0) {
      result = si < path.size();  // a trailing "/**" matches what lies inside, not the directory
    } else {
      for (std::size_t k = si; k <= path.size() && !result; ++k) result = match_from(pi + 1, path, k, memo);
    }
  } else {
    result = si < path.size() && match_component(comp, path[si]) && match_from(pi + 1, path, si + 1, memo);
  }
  seen = result ? 1 : -1;
  return result;
}

bool Glob::matches(std::span<const std::string_view> components) const {
  if (basename_only_) return !components.empty() && match_component(components_[1], components.back());
  if (!recursive_after_[0]) {
    if (components.size() != components_.size()) return false;
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (!match_component(components_[i], components[i])) return false;
    }
    return true;
  }
  std::vector<std::int8_t> memo((components_.size() + 1) * (components.size() + 1), 0);
  return match_from(0, components, 0, memo);
}

}  // namespace zv_filter::gitignore
