// The TANDREL_LOG directive language: levels, targets and what an unusable value falls back to.

#include "logging/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using logging::Filter;
using logging::Level;

// Checks how a directive string is parsed into a Filter and what that filter lets through, first
// from literals and then from the environment variable, where an unusable value gives info. The
// last test swaps the log sink for one that collects text, to pin the shape of a written record.
TEST(LogFilter, DirectivesDecideByLevelAndTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // A target directive beats the bare level and covers the target itself and what follows it after
  // "::", so "tandrel" covers "tandrel::host" but not "tandrelx". With no bare level, other
  // targets log errors only, as the last two rows show.
  const Case cases[] = {
      {"debug", Level::Debug, "tandrel::host", true},
      {"info", Level::Debug, "tandrel::host", false},
      {"warn", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      {"info,tandrel=debug", Level::Debug, "tandrel::host", true},
      {"info,tandrel=debug", Level::Debug, "tandrelx", false},
      {"info,tandrel=debug", Level::Debug, "zv_mux", false},
      {"debug,tandrel::host=error", Level::Warn, "tandrel::host", false},
      {"debug,tandrel::host=error", Level::Warn, "tandrel::other", true},
      {"tandrel=trace", Level::Trace, "tandrel", true},
      {"tandrel=trace", Level::Warn, "elsewhere", false},
      {"tandrel=trace", Level::Error, "elsewhere", true},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
}

TEST(LogFilter, UnusableValuesFallBackToInfo) {
  for (const char* bad : {"verbose", "tandrel=loud", "=debug", "", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
  ::setenv("TANDREL_LOG", "nonsense,debug", 1);
  // One bad directive discards the whole value: the valid "debug" beside it does not take effect.
  Filter f = Filter::from_env();
  EXPECT_TRUE(f.enabled(Level::Info, "x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "x"));
  ::setenv("TANDREL_LOG", "\xff\xfe", 1);
  EXPECT_FALSE(Filter::from_env().enabled(Level::Debug, "x"));
  ::unsetenv("TANDREL_LOG");
  EXPECT_TRUE(Filter::from_env().enabled(Level::Info, "x"));
}

// Global because the sink is a plain function and cannot carry state of its own.
std::string g_lines;
void capture(std::string_view line) { g_lines += line; }

TEST(LogWriter, OneLinePerRecordWithTargetAndFields) {
  auto old = logging::set_sink(&capture);
  g_lines.clear();
  logging::write(Level::Info, "tandrel::host", "two\nlines", {{"path", "a b"}, {"n", 3}, {"ok", true}});
  logging::set_sink(old);
  // The first line break is also the last character, so the one in the message must have been
  // escaped.
  EXPECT_EQ(g_lines.find('\n'), g_lines.size() - 1);
  EXPECT_NE(g_lines.find(" INFO tandrel::host: two\\nlines path=\"a b\" n=3 ok=true"), std::string::npos)
      << g_lines;
  // No escape byte means no terminal colours reach the sink.
  EXPECT_EQ(g_lines.find('\x1b'), std::string::npos);
}

}  // namespace
