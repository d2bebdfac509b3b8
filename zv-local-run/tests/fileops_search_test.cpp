// glob and grep over a session's files: the walk's ignore rules, hidden and linked entries,
// the listing cap, grep's output modes, binary files, Unicode classes and bounded matching.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "json/parse.h"
#include "json/write.h"
#include "local_exec/fileops/file_ops.h"
#include "local_exec/fileops/search.h"
#include "local_exec/policy/sensitive.h"
#include "deep_tree.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    fs::create_directories(tmp_ / "root");
    root_ = fs::canonical(tmp_ / "root");
    roots_ = *local_exec::Roots::create({root_});
  }

  exec::OpResult run(std::string_view op, const std::string& args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return exec::file_op(op, *args, roots_, root_, limits_);
  }

  // The listed files relative to the root, or the failure.
  std::vector<std::string> glob(const std::string& args_json) {
    auto r = run("glob", args_json);
    if (!r) return {"ERR " + r.error().code + " " + r.error().message};
    std::vector<std::string> out;
    for (const auto& f : r->find("files")->as_array()) out.push_back(f.as_string().substr(root_.string().size() + 1));
    return out;
  }

  std::string grep(const std::string& args_json) {
    auto r = run("grep", args_json);
    if (!r) return "ERR " + r.error().code + " " + r.error().message;
    std::string text = r->find("text")->as_string();
    for (std::size_t p; (p = text.find(root_.string() + "/")) != std::string::npos;) {
      text.erase(p, root_.string().size() + 1);
    }
    return text;
  }

  testing_support::TempDir tmp_;
  fs::path root_;
  local_exec::Roots roots_ = *local_exec::Roots::create({tmp_.path()});
  local_exec::ExecLimits limits_;
};

TEST_F(SearchTest, GlobPatternsAndWhatTheWalkLeavesOut) {
  write_file(root_ / "src/main.rs");
  write_file(root_ / "src/sub/lib.rs");
  write_file(root_ / "top.rs");
  write_file(root_ / ".env");
  write_file(root_ / ".hidden/in.rs");
  write_file(root_ / "target/out.rs");
  write_file(root_ / "gen.rs");
  write_file(root_ / ".gitignore", "target/\n/gen.rs\n");
  write_file(root_ / "src/.ignore", "sub/lib.rs\n!sub/lib.rs\n");
  write_file(tmp_ / "linked/far.rs");
  fs::create_directory_symlink(tmp_ / "linked", root_ / "ln");
  fs::create_symlink(root_ / "top.rs", root_ / "alias.rs");
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"pattern":"*.rs"})", {"src/main.rs", "src/sub/lib.rs", "top.rs"}},
      {R"({"pattern":"src/*.rs"})", {"src/main.rs"}},
      {R"({"pattern":"src/**/*.rs"})", {"src/main.rs", "src/sub/lib.rs"}},
      {R"({"pattern":"{top,main}.r[a-z]"})", {"src/main.rs", "top.rs"}},
      {R"({"pattern":"[!t]*.rs"})", {"src/main.rs", "src/sub/lib.rs"}},
      {R"({"pattern":".env"})", {}},
      {R"({"pattern":"*.rs","path":"src"})", {"src/main.rs", "src/sub/lib.rs"}},
      {R"({"pattern":"*.rs","path":"top.rs"})", {"ERR not_found 搜索起点不是目录"}},
      {R"({"pattern":"[z-a]"})", {"ERR protocol glob 模式无效"}},
      {R"({"pattern":"{a,b"})", {"ERR protocol glob 模式无效"}},
      {R"({"pattern":"*","path":"../x"})", {"ERR path_denied 路径不在授权目录内：../x"}},
      {R"({})", {"ERR protocol 缺少 pattern"}},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.args), c.want) << c.args;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Brace groups expand on a worklist within bounds of work and count, so nesting of any depth
// is refused rather than recursed into; a long run of "**" means what one does, and a pattern
// deeper than any path finds nothing.
TEST_F(SearchTest, GlobPatternsOfAnyShapeCostBoundedWork) {
  write_file(root_ / "src/main.rs");
  write_file(root_ / "src/sub/lib.rs");
  write_file(root_ / "top.rs");
  const std::vector<std::string> bad = {"ERR protocol glob 模式无效"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{{src,lib}/{main,x},top}.rs", {"src/main.rs", "top.rs"}},
      {repeat("{", 3) + "top" + repeat("}", 3) + ".rs", {"top.rs"}},
      {repeat("{a,b}", 10) + "*", {}},  // 1,024 alternatives
      {repeat("{a,b}", 11) + "*", bad},
      {"{" + repeat(",", 5000) + "}top.rs", bad},
      {repeat("{", 30'000) + "x" + repeat("}", 30'000), bad},
      {repeat("{", 30'000) + "x", bad},
      {repeat("{x}", 30'000), bad},
      {repeat("**/", 200'000) + "*.rs", {"src/main.rs", "src/sub/lib.rs", "top.rs"}},
      {repeat("**/", 200'000) + "sub/*.rs", {"src/sub/lib.rs"}},
      {repeat("*/", 5000) + "*.rs", {}},  // deeper than any path
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(glob(json::to_string(json::Value(json::Object{{"pattern", pattern}}))), want) << pattern.substr(0, 40);
  }
}

TEST_F(SearchTest, IgnoreFilesAboveTheStartAndTheRepositoryExcludeApply) {
  write_file(root_ / ".gitignore", "*.log\n");
  write_file(root_ / ".git/info/exclude", "secret.txt\n");
  write_file(root_ / "pkg/a.log");
  write_file(root_ / "pkg/secret.txt");
  write_file(root_ / "pkg/keep.txt");
  EXPECT_EQ(glob(R"({"pattern":"*","path":"pkg"})"), (std::vector<std::string>{"pkg/keep.txt"}));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The user's ignore file: the XDG place when git has no core.excludesFile, its rules anchored at
// the search start outside any repository; a relative core.excludesFile is a file in each work
// tree, read from its top as git reads it.
TEST_F(SearchTest, TheUsersIgnoreFileWhereGitFindsIt) {
  const fs::path home = tmp_ / "home";
  const ScopedEnv env{{"HOME", home.c_str()}, {"XDG_CONFIG_HOME", nullptr}, {"GIT_CONFIG_NOSYSTEM", "1"},
                      {"GIT_CONFIG_GLOBAL", nullptr}};
  write_file(home / ".config/git/ignore", "*.tmp\n/top.out\n");
  for (const char* f : {"top.out", "sub/top.out", "a.tmp", "proj/x.md", "proj/sub/y.md", "proj/sub/z.txt"}) {
    write_file(root_ / f);
  }
  EXPECT_EQ(glob(R"({"pattern":"*.{out,tmp}"})"), (std::vector<std::string>{"sub/top.out"}));

  write_file(home / ".gitconfig", "[core]\n\texcludesFile = rel-ignore\n");
  fs::create_directories(root_ / "proj/.git");
  write_file(root_ / "proj/rel-ignore", "*.md\n");
  write_file(root_ / "proj/sub/rel-ignore", "*.txt\n");
  EXPECT_EQ(glob(R"({"pattern":"*","path":"proj"})"),
            (std::vector<std::string>{"proj/rel-ignore", "proj/sub/rel-ignore", "proj/sub/z.txt"}));
  EXPECT_EQ(glob(R"({"pattern":"*.{out,tmp}"})"), (std::vector<std::string>{"a.tmp", "sub/top.out", "top.out"}));
}

TEST_F(SearchTest, GlobKeepsTheSmallestPathsUpToTheCap) {
  for (int i = 0; i < 600; ++i) write_file(root_ / ("f" + std::to_string(1000 + i) + ".txt"));
  auto r = run("glob", R"({"pattern":"*.txt"})");
  ASSERT_TRUE(r);
  const auto& files = r->find("files")->as_array();
  ASSERT_EQ(files.size(), 500u);
  EXPECT_EQ(files.front().as_string(), (root_ / "f1000.txt").string());
  EXPECT_EQ(files.back().as_string(), (root_ / "f1499.txt").string());
  EXPECT_TRUE(r->find("truncated")->as_bool());
  limits_.list_cap = 600;
  EXPECT_FALSE(run("glob", R"({"pattern":"*.txt"})")->find("truncated")->as_bool());
}

TEST_F(SearchTest, GrepModesAndFiles) {
  write_file(root_ / "a.txt", "alpha\r\nbeta\r\nalpha again\r\n");
  write_file(root_ / "b.txt", "nothing here\n");
  std::string late_nul(9000, 'x');
  late_nul += std::string("\0alpha", 6);
  write_file(root_ / "late.bin", late_nul);
  write_file(root_ / "early.bin", std::string("\0alpha", 6));
  write_file(root_ / ".hid.txt", "alpha\n");
  write_file(root_ / "sp.log", "x\ny z\n\nlast");
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"pattern":"alpha","output_mode":"content","glob":"*.txt"})", "a.txt:1:alpha\na.txt:3:alpha again"},
      {R"({"pattern":"alpha","output_mode":"count","glob":"*.txt"})", "a.txt:2"},
      {R"({"pattern":"^beta$","output_mode":"count"})", "a.txt:1"},
      {R"({"pattern":"alpha","output_mode":"whatever","glob":"*.bin"})", "late.bin"},
      {R"({"pattern":"ALPHA","case_insensitive":true,"glob":"a.*"})", "a.txt"},
      {R"({"pattern":"ALPHA","glob":"a.*"})", ""},
      {R"({"pattern":"beta.alpha","glob":"a.*"})", ""},
      {R"({"pattern":"alpha","path":".hid.txt"})", ".hid.txt"},
      {R"({"pattern":"alpha","path":".hid.txt","glob":"*.txt"})", ""},
      {R"j({"pattern":"(unclosed"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"(a)\\1"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"a(?=b)"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"(?<!a)b"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"(?R)"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"(*UTF)a"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"(?C1)a"})j", "ERR protocol 正则表达式无效"},
      {R"j({"pattern":"[\\1(?=]x(?i)y(?-i)(?<n>z)"})j", ""},
      {R"({"pattern":"a","glob":"[z-a]"})", "ERR protocol glob 模式无效"},
      // A match across a line feed is no match of a line; every line, the empty one too, holds "q*".
      {R"({"pattern":"\\s","output_mode":"content","glob":"*.log"})", "sp.log:2:y z"},
      {R"({"pattern":"q*","output_mode":"count","glob":"*.log"})", "sp.log:4"},
      {R"({"pattern":"^$","output_mode":"content","glob":"*.log"})", "sp.log:3:"},
      {R"({"pattern":"t$","output_mode":"content","glob":"*.log"})", "sp.log:4:last"},
  };
  for (const auto& c : cases) EXPECT_EQ(grep(c.args), c.want) << c.args;
}

TEST_F(SearchTest, GrepMatchesUnicodeWordsAndEndsRunawayPatterns) {
  write_file(root_ / "u.txt", "un café noir\nnaïveté\n");
  EXPECT_EQ(grep(R"({"pattern":"\\bcafé\\b","output_mode":"content"})"), "u.txt:1:un café noir");
  EXPECT_EQ(grep(R"({"pattern":"^\\w+$","output_mode":"content"})"), "u.txt:2:naïveté");
  EXPECT_EQ(grep(R"({"pattern":"caf\\b"})"), "");
  write_file(root_ / "long.txt", std::string(5000, 'a') + "!");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(grep(R"({"pattern":"(a+)+$","path":"long.txt"})"), "ERR timeout 操作超时");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

// Bytes that are not UTF-8 become replacement characters; the text around them, and what a
// file holds past them, is still searched.
TEST_F(SearchTest, GrepSearchesTextThatIsNotUtf8) {
  write_file(root_ / "bad.txt", "\xff\xfe" "alpha\xc3\nzz\n\xe4\xb8\xad\xe4\n");
  EXPECT_EQ(grep(R"({"pattern":"alpha"})"), "bad.txt");
  EXPECT_EQ(grep(R"({"pattern":"beta"})"), "");
  EXPECT_EQ(grep(R"({"pattern":"\\w+pha","output_mode":"content"})"), "bad.txt:1:\uFFFD\uFFFDalpha\uFFFD");
  EXPECT_EQ(grep(R"({"pattern":"中","output_mode":"count"})"), "bad.txt:1");
  EXPECT_EQ(grep(R"({"pattern":"\uFFFD","output_mode":"count"})"), "bad.txt:2");
}

// Lines are picked by the bytes every match must hold before the matcher runs: repeats, escapes
// with arguments, classes and optional parts must not lend their characters to those bytes.
TEST_F(SearchTest, GrepFindsTheSameLinesWhereTheRequiredTextIsTakenFromThePattern) {
  write_file(root_ / "l.txt",
             "abbcd\nX_alloc\nXfoo\nABC\ncolor\nabd\nxabc\nword_end\nfoo.bar\nfooxbar\nmy_ALLOC\r\nlast_alloc");
  struct Case {
    const char* pattern;
    const char* want;  // the matching lines' numbers
  };
  const Case cases[] = {
      {R"(ab{2}cd)", "1"},
      {R"(\\p{Lu}_alloc)", "2"},
      {R"(\\pLfoo)", "3"},
      {R"(\\x41BC)", "4"},
      {R"(colou?r)", "5"},
      {R"(abc*d)", "6"},
      {R"(x(yz)?abc)", "7"},
      {R"([[:alpha:]]+_end)", "8"},
      {R"(foo\\.bar)", "9"},
      {R"(\\w+_alloc\\b)", "2,12"},
      {R"(_alloc$)", "2,12"},
      {R"(abd|xab)", "6,7"},
  };
  for (const Case& c : cases) {
    const std::string out = grep(std::string(R"({"output_mode":"content","path":"l.txt","pattern":")") + c.pattern + "\"}");
    std::string lines;
    for (std::size_t at = 0; (at = out.find("l.txt:", at)) != std::string::npos; at += 6) {
      if (!lines.empty()) lines += ",";
      lines += out.substr(at + 6, out.find(':', at + 6) - at - 6);
    }
    EXPECT_EQ(lines, c.want) << c.pattern << " gave " << out;
  }
  // Without the matcher, a pattern that is all literal text still counts its lines and files.
  EXPECT_EQ(grep(R"({"pattern":"foo.bar","output_mode":"count","path":"l.txt"})"), "l.txt:2");
  EXPECT_EQ(grep(R"({"pattern":"foo\\.bar","output_mode":"count","path":"l.txt"})"), "l.txt:1");
  EXPECT_EQ(grep(R"({"pattern":"alloc","case_insensitive":true,"output_mode":"count","path":"l.txt"})"), "l.txt:3");
  EXPECT_EQ(grep(R"({"pattern":"fooxbar"})"), "l.txt");
  EXPECT_EQ(grep(R"({"pattern":"fooybar"})"), "");
}

TEST_F(SearchTest, GrepStopsAfterTheScanBudgetButFinishesTheFileItIsIn) {
  limits_.capture_chars = 100;
  std::string big;
  for (int i = 0; i < 100; ++i) big += "match line\n";
  write_file(root_ / "a1.txt", big);
  write_file(root_ / "a2.txt", big);
  auto r = run("grep", R"({"pattern":"match","output_mode":"content","glob":"a1.txt"})");
  ASSERT_TRUE(r);
  const std::string prefix = root_.string() + "/a1.txt:";
  // Each entry is the path, ":", the number, ":" and the line; 100 entries and 99 separators.
  std::uint64_t total = 99;
  for (int i = 1; i <= 100; ++i) total += prefix.size() + std::to_string(i).size() + 1 + 10;
  EXPECT_TRUE(r->find("text")->as_string().ends_with("\n…（已截断，共 " + std::to_string(total) + " 字符）"));
  EXPECT_TRUE(r->find("truncated")->as_bool());
  // Past the budget after the first file (in listing order), the second is never searched.
  limits_.capture_chars = 1;
  auto both = run("grep", R"({"pattern":"match","output_mode":"content","glob":"a*.txt"})");
  ASSERT_TRUE(both);
  const std::string& text = both->find("text")->as_string();
  EXPECT_TRUE(text.ends_with("（已截断，共 " + std::to_string(total) + " 字符）")) << text;
}

TEST_F(SearchTest, SensitiveLocationsAreSkippedFileByFile) {
  // The root plays the home folder: its Library/Keychains is a sensitive location.
  write_file(root_ / "Library/Keychains/login.db", "key");
  write_file(root_ / "Library/Keychains/sub/x.db", "key");
  write_file(root_ / "Library/other.db", "key");
  roots_ = roots_.with_guard(local_exec::Sensitive::create(root_, local_exec::SensitiveMode::Deny));
  EXPECT_EQ(glob(R"({"pattern":"*.db"})"), (std::vector<std::string>{"Library/other.db"}));
  EXPECT_EQ(grep(R"({"pattern":"key","path":"Library"})"), "Library/other.db");
  roots_ = roots_.with_guard(local_exec::Sensitive::create(root_, local_exec::SensitiveMode::Allow));
  EXPECT_EQ(glob(R"({"pattern":"*.db"})").size(), 3u);
}

// A walk of any depth holds a bounded number of descriptors: a file 2,000 folders down is
// found under a limit of 1,024, by glob and by grep (which opens it from its folder, whatever
// the length of its path). A walk that runs out of descriptors says so rather than answer a
// result that looks complete.
TEST_F(SearchTest, DeepTreesAreWalkedWithFewDescriptorsAndAShortWalkIsAnError) {
  testing_support::make_chain(root_, 2000, "d", "deep.txt");
  write_file(root_ / "top.txt", "x");
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "d/";
  struct ::rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const auto limit = [&](rlim_t n) {
    struct ::rlimit lim = old;
    lim.rlim_cur = n;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  };
  limit(1024);
  EXPECT_EQ(glob(R"({"pattern":"deep.txt"})"), (std::vector<std::string>{deep + "deep.txt"}));
  EXPECT_EQ(grep(R"({"pattern":"x","glob":"deep.txt"})"), deep + "deep.txt");
  // Room for a few folders only: the walk stops short and the operations fail.
  limit(testing_support::open_descriptors() + 4);
  const auto short_glob = glob(R"({"pattern":"deep.txt"})");
  const auto short_grep = grep(R"({"pattern":"x"})");
  limit(old.rlim_cur);
  EXPECT_EQ(short_glob, (std::vector<std::string>{"ERR internal 访问目录失败（Too many open files）"}));
  EXPECT_EQ(short_grep, "ERR internal 访问目录失败（Too many open files）");
}

TEST(GlobMatcher, SubjectsAndNameOnlyFlag) {
  auto [m, name_only] = *exec::compile_glob("src/**/x.rs");
  EXPECT_FALSE(name_only);
  EXPECT_TRUE(m.matches("src/x.rs"));
  EXPECT_TRUE(m.matches("src/a/b/x.rs"));
  EXPECT_FALSE(m.matches("lib/src/x.rs"));
  auto [n, only] = *exec::compile_glob("\\*.t?t");
  EXPECT_TRUE(only);
  EXPECT_TRUE(n.matches("*.txt"));
  EXPECT_FALSE(n.matches("a.txt"));
}

}  // namespace
