// The gitignore line language: wildcards within one component, "**", classes, escapes,
// anchoring, directory-only lines, negation by the last matching line, and refused lines.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gitignore/gitignore.h"

namespace zv_filter::gitignore {
namespace {

struct Case {
  const char* lines;
  const char* path;
  bool is_dir;
  Match want;
};

Gitignore build(std::string_view lines) {
  Gitignore g;
  std::size_t start = 0;
  while (start <= lines.size()) {
    std::size_t nl = lines.find('\n', start);
    if (nl == std::string_view::npos) nl = lines.size();
    EXPECT_TRUE(g.add_line(lines.substr(start, nl - start))) << lines;
    start = nl + 1;
  }
  return g;
}

TEST(Gitignore, MatchesLikeGit) {
  constexpr Match I = Match::Ignore, W = Match::Whitelist, N = Match::None;
  const std::vector<Case> cases = {
      {"*.log", "a/b/x.log", false, I},
      {"*.log", "x.log/y", false, N},  // only the path itself is tested
      {"*.log", "X.LOG", false, N},    // case-sensitive
      {"foo", "a/foo", true, I},
      {"/foo", "a/foo", false, N},
      {"/foo", "foo", false, I},
      {"a/b", "x/a/b", false, N},
      {"a/b", "a/b", false, I},
      {"build/", "build", false, N},
      {"build/", "src/build", true, I},
      {"a?c", "abc", false, I},
      {"a?c", "a/c", false, N},
      {"a*c", "a/c", false, N},
      {"a*", "a\u00e9\u00e9", false, I},
      {"?", "\u00e9", false, I},
      {"**/foo", "foo", false, I},
      {"**/foo", "x/y/foo", false, I},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "a/x/c", false, N},
      {"a/**", "a", true, N},
      {"a/**", "a/x/y", false, I},
      {"a**b", "axxb", false, I},
      {"a**b", "ax/xb", false, N},
      {"**", "anything/at/all", false, I},
      {"**/**/foo", "foo", false, I},
      {"a/**/**/b", "a/b", false, I},
      {"a/**/**", "a", true, N},
      {"a/**/**", "a/x", false, I},
      {"a***b", "axb", false, I},
      {"[a-c]x", "bx", false, I},
      {"[!a-c]x", "bx", false, N},
      {"[^a-c]x", "dx", false, I},
      {"[]]", "]", false, I},
      {"[[:digit:]]*", "7up", false, I},
      {"[\u00e0-\u00ff]", "\u00e9", false, I},
      {"\\#x", "#x", false, I},
      {"#x", "#x", false, N},
      {"\\!x", "!x", false, I},
      {"x\\ ", "x ", false, I},
      {"x  ", "x", false, I},
      {"\\*", "a", false, N},
      {"\\*", "*", false, I},
      {"*.log\n!keep.log", "keep.log", false, W},
      {"!keep.log\n*.log", "keep.log", false, I},
      {"*.log\n!/sub/keep.log", "other/sub/keep.log", false, I},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(c.lines).matched(c.path, c.is_dir), c.want) << c.lines << " ~ " << c.path;
  }
}

TEST(Gitignore, RefusesMalformedGlobs) {
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"[abc", "unclosed character class; missing ']'"},
      {"a[!", "unclosed character class; missing ']'"},
      {"x\\", "dangling '\\' at the end of the pattern"},
      {"[z-a]", "invalid character range in a character class"},
      {"[[:nope:]]", "unknown character class [:nope:]"},
  };
  for (const auto& [line, why] : refused) {
    Gitignore g;
    auto added = g.add_line(line);
    ASSERT_FALSE(added) << line;
    EXPECT_EQ(added.error(), why);
    EXPECT_TRUE(g.empty());
  }
}

TEST(Gitignore, ManyStarsStayFast) {
  Gitignore g;
  ASSERT_TRUE(g.add_line("**/a*a*a*a*a*a*a*a*a*b/**/**/**/c"));
  const std::string name(200, 'a');
  std::string path;
  for (int i = 0; i < 40; ++i) path += name + "/";
  path += "d";
  EXPECT_EQ(g.matched(path, false), Match::None);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A planted line of any depth neither exhausts the stack nor takes time out of proportion: a
// run of "**" means what one does, a pattern deeper or longer than any path matches nothing
// (and spoils none of the other lines), and what stays is matched in one pass.
TEST(Gitignore, DeepAndLongPatternsStayBounded) {
  Gitignore deep;
  ASSERT_TRUE(deep.add_line(repeat("**/", 200'000) + "x"));
  EXPECT_EQ(deep.matched("x", false), Match::Ignore);
  EXPECT_EQ(deep.matched("a/b/x", false), Match::Ignore);
  EXPECT_EQ(deep.matched("a/y", false), Match::None);

  Gitignore stars;
  ASSERT_TRUE(stars.add_line(repeat("*", 1'000'000) + "x"));
  EXPECT_EQ(stars.matched("yx", false), Match::Ignore);

  // 4,001 components, each "**" free to take nothing.
  Gitignore spans;
  ASSERT_TRUE(spans.add_line(repeat("a/**/", 2000) + "x"));
  EXPECT_EQ(spans.matched(repeat("a/", 2000) + "x", false), Match::Ignore);
  EXPECT_EQ(spans.matched(repeat("a/", 1999) + "x", false), Match::None);
  EXPECT_EQ(spans.matched(repeat("a/b/", 2000) + "x", false), Match::Ignore);

  Gitignore crossing;
  ASSERT_TRUE(crossing.add_line(repeat("**/a", 30) + "/**/b"));
  EXPECT_EQ(crossing.matched(repeat("a/", 40) + "c", false), Match::None);
  EXPECT_EQ(crossing.matched(repeat("a/", 40) + "b", false), Match::Ignore);

  Gitignore names;
  ASSERT_TRUE(names.add_line(repeat("*a", 2000) + "*b"));
  EXPECT_EQ(names.matched(std::string(255, 'a'), false), Match::None);

  // A class of 10,496 separate characters, and one written 70,000 times over.
  std::string members;
  for (char32_t c = 0x4E00; c <= 0x9FFF; c += 2) {
    members += static_cast<char>(0xE0 | (c >> 12));
    members += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    members += static_cast<char>(0x80 | (c & 0x3F));
  }
  Gitignore classes;
  ASSERT_TRUE(classes.add_line("[" + members + "]"));
  ASSERT_TRUE(classes.add_line("[" + repeat("a-c", 70'000) + "]x"));
  EXPECT_EQ(classes.matched(members.substr(members.size() - 3), false), Match::Ignore);
  EXPECT_EQ(classes.matched("\u4E01", false), Match::None);
  EXPECT_EQ(classes.matched("bx", false), Match::Ignore);

  // Past the bounds: the line matches nothing, the lines around it still apply.
  for (const std::string& line : {repeat("a/", 5000) + "z", repeat("a/**/", 5000) + "z", std::string(70'000, 'a')}) {
    Gitignore g;
    ASSERT_TRUE(g.add_line("*.log"));
    ASSERT_TRUE(g.add_line(line)) << line.substr(0, 20);
    ASSERT_TRUE(g.add_line("!keep.log"));
    EXPECT_EQ(g.matched(repeat("a/", 4999) + "z", false), Match::None);
    EXPECT_EQ(g.matched(std::string(70'000, 'a'), false), Match::None);
    EXPECT_EQ(g.matched("x.log", false), Match::Ignore);
    EXPECT_EQ(g.matched("keep.log", false), Match::Whitelist);
  }
}

}  // namespace
}  // namespace zv_filter::gitignore
