// Request summaries, the request log ring and the output replay cache of a session.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json_literal.h"
#include "local_exec/records/output_cache.h"
#include "local_exec/records/request_log.h"

namespace {

using local_exec::LogEntry;
using local_exec::OutputCache;

using testing_support::json_of;

// Each op has its own argument to show; an op that is not known, including Exec with a capital,
// gives an empty summary, as does an argument that is not a string.
TEST(RequestSummary, ArgumentOfEachOpCleanedUp) {
  struct Case {
    std::string_view op, args, summary;
  };
  // Runs of whitespace shrink to one space, wide and no-break spaces included, and the ends are
  // trimmed. The background mark needs a boolean true, and an empty path adds no separator.
  const Case cases[] = {
      {"exec", R"({"command":"ls\n    -la\t /tmp  "})", "ls -la /tmp"},
      {"exec", R"({"command":"  npm run dev","run_in_background":true})", "npm run dev（后台）"},
      {"exec", R"({"command":"npm run dev","run_in_background":"true"})", "npm run dev"},
      {"exec", R"({"command":"a\u3000b\u00a0c"})", "a b c"},
      {"exec", R"({"command":7})", ""},
      {"read", R"({"file_path":"/p/a.txt"})", "/p/a.txt"},
      {"write", R"({"file_path":"/p/b.txt","content":"x"})", "/p/b.txt"},
      {"grep", R"({"pattern":"TODO","path":"src"})", "TODO · src"},
      {"glob", R"({"pattern":"**/*.rs","path":""})", "**/*.rs"},
      {"grep", R"({"pattern":"TODO"})", "TODO"},
      {"archive", R"({"source_root":"skills/x"})", "skills/x"},
      {"kill_shell", R"({"background_id":"bg2"})", "bg2"},
      {"fetch_attachment", R"({"file_name":"a.png"})", "a.png"},
      {"Exec", R"({"command":"ls"})", ""},
      {"", R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(session::summarize(c.op, json_of(c.args)), c.summary) << c.op << " " << c.args;

  // Cut by characters: 160 stay whole, 161 become 160 and the ellipsis.
  std::string s160;
  // Each character takes three bytes, so 160 of them are 480 bytes and a limit counted in bytes
  // would cut here.
  for (int i = 0; i < 160; ++i) s160 += "字";
  json::Object args;
  args.push_back("command", s160);
  EXPECT_EQ(session::summarize("exec", args), s160);
  args.set("command", s160 + "x");
  EXPECT_EQ(session::summarize("exec", args), s160 + "…");
}

LogEntry entry(std::string id, std::string status = "running") {
  LogEntry e;
  e.request_id = std::move(id);
  e.status = std::move(status);
  return e;
}

TEST(RequestLogRing, ReplacesInPlaceAndDropsTheOldest) {
  local_exec::RequestLog log;
  for (int i = 0; i < 200; ++i) log.push(entry("r" + std::to_string(i)));
  // The ring is full at 200, but a known id replaces its entry where it stands, so nothing is
  // dropped and r5 stays at index 5.
  log.push(entry("r5", "ok"));
  auto all = log.entries();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[5].request_id, "r5");
  EXPECT_EQ(all[5].status, "ok");

  // A new id in a full ring pushes out r0, the oldest.
  log.push(entry("r200"));
  all = log.entries();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().request_id, "r1");
  EXPECT_EQ(all.back().request_id, "r200");
  // A finish whose entry was dropped comes back at the newest end.
  log.push(entry("r0", "ok"));
  all = log.entries();
  EXPECT_EQ(all.front().request_id, "r2");
  EXPECT_EQ(all.back().request_id, "r0");
}

TEST(OutputCacheTest, KeepsTheNewestMebibyte) {
  OutputCache cache;
  // The limit is 1,048,576 bytes: 262 frames make 1,048,000 and one more would pass it, so frames
  // 38 to 299 remain.
  for (std::uint64_t i = 0; i < 300; ++i) cache.push(i, std::string(4000, 'x'));
  EXPECT_EQ(cache.size(), 262u);
  EXPECT_EQ(cache.total(), 1'048'000u);
  EXPECT_TRUE(cache.dropped());
  EXPECT_EQ(cache.frames_after(std::nullopt).size(), 262u);
  // The given number is excluded: 297, 298 and 299 follow.
  EXPECT_EQ(cache.frames_after(296).size(), 3u);

  OutputCache big;
  big.push(0, "small");
  // A frame larger than the whole limit pushes out everything before it and is not kept either, so
  // the cache ends up empty but marked as dropped.
  big.push(1, std::string(2'000'000, 'x'));
  EXPECT_EQ(big.size(), 0u);
  EXPECT_EQ(big.total(), 0u);
  EXPECT_TRUE(big.dropped());

  OutputCache exact;
  // The limit is inclusive: exactly kMaxBytes still fits.
  exact.push(0, std::string(OutputCache::kMaxBytes, 'x'));
  EXPECT_EQ(exact.size(), 1u);
  EXPECT_FALSE(exact.dropped());
}

}  // namespace
