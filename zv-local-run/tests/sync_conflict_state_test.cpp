// Conflict copies inside sensitive directories and the search for a free name, the sides of a
// conflict as the report carries them, and the skipped-path set.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "json/parse.h"
#include "json/write.h"
#include "sync/conflict_sides.h"
#include "sync/skip_set.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/target_dir.h"
#include "temp_dir.h"

namespace sync_engine {
namespace {

// Checks separate parts of conflict handling, each on its own: how a conflict copy is named and
// recognised, how a finished temporary file lands under a name without replacing a file, how the
// two sides of a conflict are written into the report body, and how the bounded set of skipped
// paths answers repeats. The naming tests share this fixed time, which makes the expected labels
// and suffixes exact.
const conflict::CopyStamp kCopyStamp{2025, 3, 4, 9, 5};

TEST(SyncConflictCopies, SensitiveDirectoriesGetTheSuffix) {
  // The suffix goes after the real extension, so the copy no longer ends in .yml. The stamp
  // appears twice: in the label as 2025-03-04 09.05 and in the suffix as 20250304-0905.
  EXPECT_EQ(conflict_copy(".github/workflows/ci.yml", conflict::CopySide::Cloud, kCopyStamp, 1).value(),
            ".github/workflows/ci（云端冲突副本 2025-03-04 09.05）.yml.conflict-cloud-20250304-0905");
  EXPECT_EQ(conflict_copy("x/.claude/a/s.json", conflict::CopySide::Local, kCopyStamp, 1).value(),
            "x/.claude/a/s（本地冲突副本 2025-03-04 09.05）.json.conflict-local-20250304-0905");
  // Here .claude is the file itself, not a directory on the way, so no suffix is added; its
  // leading dot starts no extension, and the label goes last.
  EXPECT_EQ(conflict_copy(".claude", conflict::CopySide::Cloud, kCopyStamp, 1).value(), ".claude（云端冲突副本 2025-03-04 09.05）");
}

TEST(SyncConflictCopies, PicksTheFirstFreeNumber) {
  std::set<std::string> taken = {"n（云端冲突副本 2025-03-04 09.05）.md", "n（云端冲突副本 2025-03-04 09.05 2）.md"};
  auto is_taken = [&](const std::string& p) { return taken.contains(p); };
  // The first copy carries no number and the second a 2, so with both taken the search gives 3.
  EXPECT_EQ(pick_copy_path("n.md", kCopyStamp, is_taken).value(), "n（云端冲突副本 2025-03-04 09.05 3）.md");
  // A name that is never free must end in failure, not in an endless search; a name too long for a
  // file fails even with everything free.
  EXPECT_FALSE(pick_copy_path("n.md", kCopyStamp, [](const std::string&) { return true; }));
  EXPECT_FALSE(pick_copy_path(std::string(500, 'n'), kCopyStamp, [](const std::string&) { return false; }));
}

// What counts as a copy of a file that already has one: any time and number, the same folder,
// the inert suffix inside sensitive folders; nothing else.
TEST(SyncConflictCopies, ACopyOfAFileIsKnownByItsName) {
  // Inside a sensitive folder label and suffix are both needed: without the suffix, or with an
  // extra x after it, the candidate is an ordinary file.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"notes.md", "notes（云端冲突副本 2025-03-04 09.05）.md", true},
      {"notes.md", "notes（云端冲突副本 2026-12-17 23.59 12）.md", true},
      {"d/notes.md", "d/notes（云端冲突副本 2025-03-04 09.05）.md", true},
      {"notes.md", "notes（本地冲突副本 2025-03-04 09.05）.md", false},
      {"notes.md", "notes（云端冲突副本 2025-03-04 09.05）.txt", false},
      {"notes.md", "d/notes（云端冲突副本 2025-03-04 09.05）.md", false},
      {"d/notes.md", "notes（云端冲突副本 2025-03-04 09.05）.md", false},
      {"notes.md", "notes.md", false},
      {".github/workflows/ci.yml", ".github/workflows/ci（云端冲突副本 2025-03-04 09.05）.yml.conflict-cloud-20250304-0905", true},
      {".github/workflows/ci.yml", ".github/workflows/ci（云端冲突副本 2025-03-04 09.05）.yml", false},
      {".github/workflows/ci.yml", ".github/workflows/ci（云端冲突副本 2025-03-04 09.05）.yml.conflict-cloud-20250304-0905x", false},
  };
  for (const auto& [path, candidate, copy] : cases) EXPECT_EQ(is_cloud_copy_of(path, candidate), copy) << path << " " << candidate;
}

TEST(SyncConflictCopies, LandingACopyNeverReplacesAFile) {
  testing_support::TempDir t;
  testing_support::write_file(t / "d/taken", "already here");
  auto dir = TargetDir::open(t.path(), "d/taken");
  ASSERT_TRUE(dir);
  auto temp = dir->create_temp();
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write_all("copy"));
  EXPECT_EQ(dir->commit_as(*temp, "taken", true).error(), std::errc::file_exists);
  EXPECT_EQ(testing_support::read_file(t / "d/taken"), "already here");
  // The refused commit leaves the temporary file usable, so the same bytes can still land under
  // another name.
  ASSERT_TRUE(dir->commit_as(*temp, "free", true));
  EXPECT_EQ(testing_support::read_file(t / "d/free"), "copy");
}

TEST(SyncConflictSides, FromAChangeAndIntoTheReport) {
  testing_support::TempDir t;
  testing_support::write_file(t / "f.txt");
  // 1,741,079,100 seconds is 2025-03-04T09:05:00Z, the local modified_at expected in each case.
  struct ::utimbuf times{1'741'079'100, 1'741'079'100};
  ASSERT_EQ(::utime((t / "f.txt").c_str(), &times), 0);
  struct Case {
    std::string change;
    std::string want;
  };
  // An mtime of 1000 ms gives one second past the start of 1970, while 0 and -5 give no time at
  // all. The id dev_x is passed on but x_dev is dropped, as is phone further down. An agent is
  // named by its session, not its device, and the origin "other" yields no cloud side.
  const std::vector<Case> cases = {
      {R"({"origin":"agent","origin_device_id":"dev_x","origin_session_id":"ses_1","mtime_ms":1000})",
       R"({"local":{"modified_by_kind":"device","device_id":"dev_here","modified_at":"2025-03-04T09:05:00Z"},)"
       R"("cloud":{"modified_by_kind":"agent","session_id":"ses_1","modified_at":"1970-01-01T00:00:01Z"}})"},
      {R"({"origin_device_id":"dev_x","mtime_ms":0})",
       R"({"local":{"modified_by_kind":"device","device_id":"dev_here","modified_at":"2025-03-04T09:05:00Z"},)"
       R"("cloud":{"modified_by_kind":"device","device_id":"dev_x"}})"},
      {R"({"origin":"device","origin_device_id":"x_dev","mtime_ms":-5})",
       R"({"local":{"modified_by_kind":"device","device_id":"dev_here","modified_at":"2025-03-04T09:05:00Z"},)"
       R"("cloud":{"modified_by_kind":"device"}})"},
      {R"({"origin":"other"})",
       R"({"local":{"modified_by_kind":"device","device_id":"dev_here","modified_at":"2025-03-04T09:05:00Z"}})"},
  };
  for (const auto& c : cases) {
    auto sides = conflicts::ConflictSides::from_change(*json::parse(c.change), t / "f.txt", "dev_here");
    json::Value body = json::Object{};
    sides.extend_body(body);
    EXPECT_EQ(json::to_string(body), c.want) << c.change;
  }
  auto none = conflicts::ConflictSides::from_change(json::Object{}, t / "missing", "phone");
  EXPECT_EQ(json::to_string(none.local.to_value()), R"({"modified_by_kind":"device"})");
  none.auto_merged_count = 3;
  json::Value body = json::Object{{"local", 1}, {"x", 2}};
  // An existing local member is replaced where it stands, x is left alone, and the count is added
  // at the end.
  none.extend_body(body);
  EXPECT_EQ(json::to_string(body), R"({"local":{"modified_by_kind":"device"},"x":2,"auto_merged_count":3})");
}

TEST(SyncSkipSet, InsertRemoveAndItsBound) {
  sync_skipped::SkipSet s;
  EXPECT_TRUE(s.insert("b", "case_collision"));
  EXPECT_FALSE(s.insert("b", "case_collision"));
  EXPECT_TRUE(s.insert("b", "windows_invalid_name"));
  EXPECT_TRUE(s.remove("b"));
  EXPECT_FALSE(s.remove("b"));
  // The remove above left the set empty, so this fills it to its bound of exactly 1000 paths; one
  // more path is refused.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.insert("p" + std::to_string(i), "r"));
  EXPECT_FALSE(s.insert("one more", "r"));
  EXPECT_TRUE(s.insert("p1", "other"));  // a new reason for a known path still counts
  EXPECT_EQ(s.size(), 1000u);
}

TEST(SyncSkipSet, NoteRecordsOnlyUnusableNames) {
  struct Case {
    std::uint8_t kind;
    const char* reason;  // nullptr: nothing recorded
  };
  for (const Case& c : {Case{4, "windows_invalid_name"}, Case{5, "case_collision"}, Case{0, nullptr}, Case{1, nullptr},
                        Case{2, nullptr}, Case{3, nullptr}, Case{6, nullptr}, Case{255, nullptr}}) {
    // The kind is cast because a std::uint8_t would print as a character.
    SCOPED_TRACE(int(c.kind));
    sync_skipped::SkipSet s;
    EXPECT_EQ(s.note("a/b", c.kind), c.reason != nullptr);
    if (!c.reason) {
      EXPECT_TRUE(s.empty());
      continue;
    }
    EXPECT_EQ(s.entries().at("a/b"), c.reason);
    EXPECT_FALSE(s.note("a/b", c.kind)) << "a path that stays skipped is noted once";
  }
  sync_skipped::SkipSet s;
  ASSERT_TRUE(s.note("x", 4));
  EXPECT_TRUE(s.note("x", 5)) << "a new kind replaces the reason";
  EXPECT_EQ(s.entries().at("x"), "case_collision");
}

}  // namespace
}  // namespace sync_engine
