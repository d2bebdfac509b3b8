// One gitignore pattern compiled into path components: wildcards that never cross "/",
// character classes, escapes, and "**" components that span directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv_filter::gitignore {

class Glob {
 public:
  // A pattern with more path components than this (not counting "**", a run of which counts
  // as one), or more characters and classes to match than kMaxItems, is deeper or longer than
  // any path that is ever asked about: it compiles to a glob that matches nothing, kept small.
  static constexpr std::size_t kMaxComponents = 4096;
  static constexpr std::size_t kMaxItems = 65536;

  // `pattern` is "/"-separated and has no leading "/"; `anchored` false lets it match at any
  // depth (as if it began with "**/"). The error text says what is wrong with the pattern.
  static std::expected<Glob, std::string> compile(std::string_view pattern, bool anchored);

  // True when the glob matches the whole path, given as its components.
  bool matches(std::span<const std::string_view> components) const;

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Class {
    bool negated = false;
    std::vector<Range> ranges;  // sorted, neither overlapping nor touching
  };
  enum class Op : std::uint8_t { Byte, AnyChar, Star, Set };
  struct Token {
    Op op;
    std::uint32_t arg;  // the byte of Byte, the class index of Set
  };
  struct Component {
    bool recursive = false;  // a whole "**" component
    std::vector<Token> tokens;
  };

  bool match_component(const Component& c, std::string_view name) const;
  bool match_spanning(std::span<const std::string_view> path) const;

  std::vector<Component> components_;  // never two "**" in a row
  std::vector<Class> classes_;
  std::vector<std::uint8_t> recursive_after_;  // 1 when a "**" component lies at or after i
  std::size_t fixed_ = 0;                      // components that are not "**"
  bool basename_only_ = false;  // "name" without "/": only the last component is tested
  bool never_ = false;          // past the bounds above
};

}  // namespace zv_filter::gitignore
