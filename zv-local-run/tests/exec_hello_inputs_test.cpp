// The session info cache on an injected clock, the user's instructions file with its byte
// limit, the dead-session reading of lookup errors and the quick reconnect timing.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "local_exec/claude_md.h"
#include "local_exec/info_cache.h"
#include "local_exec/session/liveness.h"
#include "local_exec/session/reconnect_timing.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::LocalExecError;
using local_exec::SessionInfo;

// Tries four small parts on both sides of their limits: a cache entry just before and at its
// expiry, lookup errors that do or do not mean a dead session, an instructions file at and past
// its byte limit, and the cut-off for a quick reconnect. Each part is called directly. Cache time
// moves only on a manual clock, errors are built by hand and files lie in a temp home folder, so
// nothing waits or needs a server.
TEST(InfoCacheTest, EntriesExpireAtTheTimeToLive) {
  auto clock = std::make_shared<rt::ManualClock>();
  local_exec::InfoCache cache(900s, clock);
  SessionInfo info;
  info.project_id = "p1";
  cache.put("s1", info);
  clock->advance(899s);
  ASSERT_TRUE(cache.get("s1"));
  EXPECT_EQ(cache.get("s1")->project_id, "p1");
  // 899 + 1 = 900 seconds: the entry is gone at its time to live, not only after it.
  clock->advance(1s);
  EXPECT_FALSE(cache.get("s1"));
  EXPECT_FALSE(cache.remove("s1")) << "the expired entry is removed on the way";

  // Storing again replaces the entry and restarts its age.
  cache.put("s2", info);
  clock->advance(800s);
  info.project_id = "p2";
  cache.put("s2", info);
  clock->advance(800s);
  // The entry is 800 s old counted from the second put, but 1600 s from the first, so it is found
  // only because storing restarted its age.
  ASSERT_TRUE(cache.get("s2"));
  EXPECT_EQ(cache.get("s2")->project_id, "p2");
  EXPECT_TRUE(cache.remove("s2"));
  EXPECT_FALSE(cache.get("s2"));
}

TEST(InfoCacheTest, PendingErrorAndDeadReasons) {
  auto pending = info::pending_error();
  EXPECT_EQ(pending.code, "LOCAL_EXEC_PENDING");
  EXPECT_EQ(pending.message, "session is still being created");
  EXPECT_EQ(json::to_string(*pending.details), R"({"reason":"session_not_ready"})");

  auto err = [](std::string code, std::optional<std::string_view> details) {
    LocalExecError e = LocalExecError::make(std::move(code), "m");
    if (details) e.details = *json::parse(*details);
    return e;
  };
  struct Case {
    LocalExecError error;
    std::optional<std::string_view> reason;
  };
  // The code is looked at together with the reason: CONFLICT needs session_archived in its
  // details, NOT_FOUND needs no details, and NETWORK never means a dead session here, even with
  // the archived reason.
  const Case cases[] = {
      {err("CONFLICT", R"({"reason":"session_archived"})"), "session_archived"},
      {err("CONFLICT", R"({"reason":"other"})"), std::nullopt},
      {err("CONFLICT", std::nullopt), std::nullopt},
      {err("NOT_FOUND", std::nullopt), "session_gone"},
      {err("NETWORK", R"({"reason":"session_archived"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(liveness::dead_reason(c.error), c.reason) << c.error.code;
}

class ClaudeMdTest : public ::testing::Test {
 protected:
  fs::path file() const { return home_ / ".claude" / "CLAUDE.md"; }
  testing_support::TempDir home_;
};

TEST_F(ClaudeMdTest, ByteLimitCutsOnACharacterBoundary) {
  // A missing file gives no result, which differs from a result with empty text.
  EXPECT_FALSE(claude_md::read_user_claude_md(home_.path(), claude_md::kHelloLimit)) << "no file";

  struct Case {
    std::string content;
    std::size_t text_bytes;
    bool truncated;
  };
  const std::string cjk = "指";  // three bytes
  // In the third case the limit leaves one byte of the three-byte character, in the fourth two;
  // both cuts go back to its start. The last case is 12 bytes long and grows to 14, since the
  // invalid byte becomes a three-byte replacement character, and that growth is not a truncation.
  const Case cases[] = {
      {std::string(65'536, 'a'), 65'536, false},
      {std::string(65'537, 'a'), 65'536, true},
      // The 65,536th byte falls inside a character: the partial character goes.
      {std::string(65'535, 'a') + cjk, 65'535, true},
      {std::string(65'534, 'a') + cjk + "b", 65'534, true},
      {"short \xff text", 14, false},
  };
  for (const auto& c : cases) {
    testing_support::write_file(file(), c.content);
    auto got = claude_md::read_user_claude_md(home_.path(), claude_md::kHelloLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text.size(), c.text_bytes) << c.content.size();
    EXPECT_EQ(got->truncated, c.truncated) << c.content.size();
  }
  testing_support::write_file(file(), "short \xff text");
  EXPECT_EQ(claude_md::read_user_claude_md(home_.path(), 100)->text, "short \xEF\xBF\xBD text");
}

TEST_F(ClaudeMdTest, FileLinkRefusedFolderLinkFollowed) {
  testing_support::TempDir elsewhere;
  testing_support::write_file(elsewhere / "real.md", "linked");
  fs::create_directories(home_ / ".claude");
  // The link's target is readable, so the refusal comes from CLAUDE.md itself being a link.
  fs::create_symlink(elsewhere / "real.md", file());
  EXPECT_FALSE(claude_md::read_user_claude_md(home_.path(), 100));

  // Needed before the next link can take the name .claude; remove_all deletes the link inside the
  // folder, not the file it leads to.
  fs::remove_all(home_ / ".claude");
  testing_support::write_file(elsewhere / "dot/CLAUDE.md", "via folder link");
  fs::create_directory_symlink(elsewhere / "dot", home_ / ".claude");
  auto got = claude_md::read_user_claude_md(home_.path(), 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "via folder link");

  fs::remove(elsewhere / "dot/CLAUDE.md");
  fs::create_directory(elsewhere / "dot/CLAUDE.md");
  EXPECT_FALSE(claude_md::read_user_claude_md(home_.path(), 100)) << "a folder is no file";
}

TEST(ReconnectTiming, FastRetryAndDelay) {
  using restart::OpenFailure;
  struct Case {
    std::optional<std::uint64_t> elapsed;
    OpenFailure failure;
    bool fast;
  };
  // 179 is still quick and 180 is not. The flag set to true rules a quick retry out, 502 and 503
  // allow it while 500 does not, and without an elapsed time there is none.
  const Case cases[] = {
      {10, {"NETWORK", std::nullopt, false}, true},
      {179, {"NETWORK", std::nullopt, false}, true},
      {180, {"NETWORK", std::nullopt, false}, false},
      {10, {"NETWORK", std::nullopt, true}, false},
      {10, {"HTTP", 502, false}, true},
      {10, {"HTTP", 503, false}, true},
      {10, {"HTTP", 500, false}, false},
      {std::nullopt, {"NETWORK", std::nullopt, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(restart::fast_retry(c.elapsed, c.failure), c.fast) << c.failure.code;
  // The number spreads the delay between 2000 and 3000 ms: 0.5 gives 2000 + 500. Values outside 0
  // to 1 are held at the ends, so -1 gives 2000 and 7 gives 3000.
  EXPECT_EQ(restart::retry_delay(0.5), 2500ms);
  EXPECT_EQ(restart::retry_delay(-1), 2000ms);
  EXPECT_EQ(restart::retry_delay(7), 3000ms);
}

}  // namespace
