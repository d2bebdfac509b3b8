// Compiling and matching gitignore globs. A pattern is split at "/" first, so "*", "?" and
// classes only ever see one path component, and "**" components are matched over whole
// components by one pass that keeps the set of pattern places reached: no recursion, and at
// most (pattern components) x (path components) component tests for any pattern.

#include "gitignore/glob.h"

#include <algorithm>
#include <array>
#include <iterator>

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
  // What the current component held as written, to tell a whole "**" from stars among others.
  std::size_t items = 0, stars = 0;
  std::size_t weight = 0;  // tokens other than stars kept so far
  auto push = [&](Op op, std::uint32_t arg) {
    ++items;
    std::vector<Token>& t = g.components_.back().tokens;
    if (op == Op::Star) {
      ++stars;
      if (!t.empty() && t.back().op == Op::Star) return;  // "**" inside a name is one star
    }
    t.push_back({op, arg});
    if (op != Op::Star) ++weight;  // stars never follow stars, so these bound them too
  };
  // A component of exactly two wildcards spans directories; "**" inside a longer component
  // is two ordinary stars. (An escaped "\*" became a Byte token, so it never counts.) A "**"
  // right after another means nothing more and is dropped.
  auto finish_component = [&]() -> bool {
    Component& comp = g.components_.back();
    if (items == 2 && stars == 2) {
      comp.recursive = true;
      comp.tokens.clear();
    }
    items = stars = 0;
    if (!comp.recursive) {
      ++g.fixed_;
    } else if (g.components_.size() >= 2 && g.components_[g.components_.size() - 2].recursive) {
      g.components_.pop_back();
    }
    return g.fixed_ <= kMaxComponents;
  };
  // Deeper or longer than any path: nothing can match, and the rest need not be kept or read.
  auto never = [] {
    Glob none;
    none.never_ = true;
    return none;
  };
  auto push_char_bytes = [&](std::size_t at, std::size_t len) {
    for (std::size_t k = 0; k < len; ++k) push(Op::Byte, static_cast<unsigned char>(p[at + k]));
  };
  while (i < p.size()) {
    if (weight > kMaxItems) return never();
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) return std::unexpected("dangling '\\' at the end of the pattern");
      const Decoded d = decode(p, i + 1);
      push_char_bytes(i + 1, d.len);
      i += 1 + d.len;
    } else if (c == '/') {
      if (!finish_component()) return never();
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
      // Sorted and merged, so that a class of any size is one binary search per character.
      std::sort(cls.ranges.begin(), cls.ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
      std::size_t kept = 0;
      for (const Range& r : cls.ranges) {
        if (kept > 0 && r.lo <= cls.ranges[kept - 1].hi + 1) {
          cls.ranges[kept - 1].hi = std::max(cls.ranges[kept - 1].hi, r.hi);
        } else {
          cls.ranges[kept++] = r;
        }
      }
      cls.ranges.resize(kept);
      g.classes_.push_back(std::move(cls));
      push(Op::Set, static_cast<std::uint32_t>(g.classes_.size() - 1));
      i = j;
    } else {
      push(Op::Byte, static_cast<unsigned char>(c));
      ++i;
    }
  }
  if (!finish_component() || weight > kMaxItems) return never();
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
          const auto after = std::upper_bound(cls.ranges.begin(), cls.ranges.end(), d.c,
                                              [](char32_t c, const Range& r) { return c < r.lo; });
          const bool in = after != cls.ranges.begin() && d.c <= std::prev(after)->hi;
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

bool Glob::match_spanning(std::span<const std::string_view> path) const {
  const std::size_t np = components_.size(), ns = path.size();
  // A trailing "/**" matches what lies inside, not the directory: it takes one component at
  // least. Any other "**" takes none or more.
  auto at_least_one = [&](std::size_t pi) { return pi + 1 == np && pi != 0; };
  std::vector<std::size_t> stamp(np + 1, SIZE_MAX);  // the step at which a place was last reached
  std::vector<std::size_t> cur, next;
  auto reach = [&](std::vector<std::size_t>& set, std::size_t pi, std::size_t step) {
    for (;;) {
      if (stamp[pi] == step) return;
      stamp[pi] = step;
      set.push_back(pi);
      if (pi == np || !components_[pi].recursive || at_least_one(pi)) return;
      ++pi;  // the "**" may take nothing
    }
  };
  reach(cur, 0, 0);
  for (std::size_t si = 0; si < ns && !cur.empty(); ++si) {
    next.clear();
    for (const std::size_t pi : cur) {
      if (pi == np) continue;
      // Without "**" ahead, the rest must pair up one to one.
      if (!recursive_after_[pi] && np - pi != ns - si) continue;
      const Component& comp = components_[pi];
      if (comp.recursive) {
        reach(next, pi, si + 1);
        if (at_least_one(pi)) reach(next, np, si + 1);
      } else if (match_component(comp, path[si])) {
        reach(next, pi + 1, si + 1);
      }
    }
    std::swap(cur, next);
  }
  return stamp[np] == ns;
}

bool Glob::matches(std::span<const std::string_view> components) const {
  if (never_) return false;
  if (basename_only_) return !components.empty() && match_component(components_[1], components.back());
  if (fixed_ > components.size()) return false;
  if (!recursive_after_[0]) {
    if (components.size() != components_.size()) return false;
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (!match_component(components_[i], components[i])) return false;
    }
    return true;
  }
  return match_spanning(components);
}

}  // namespace zv_filter::gitignore
