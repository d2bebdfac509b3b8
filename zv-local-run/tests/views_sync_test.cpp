// Sync events, one-shot results, too-large reports and the lenient reader of the runner's list
// of largest files.

#include <gtest/gtest.h>

#include <string>

#include "sync/direction.h"
#include "sync/large_file_kind.h"
#include "sync/once_result.h"
#include "sync/sync_event.h"
#include "sync/too_large.h"
#include "json/write.h"

namespace {

using sync_engine::LargeFile;
using sync_engine::TooLarge;
using sync_live::Direction;
using sync_live::SyncEvent;
using json::to_string;

// These tests cover both directions of the sync data: events and results are written as exact JSON
// text, and a loosely formed list of large files is read back into rows. The writing tests fix key
// order and the difference between an absent key, a null and an empty list. The reading tests show
// that bad input costs a field or a row but not the whole list, and that a missing kind is worked
// out from the file extension.
TEST(SyncViews, EventsWriteKindFirstAndNulls) {
  // The report is used as the details of a failed event. Its numbers are independent of each
  // other: the listed file's 80 bytes need not add up to the total of 100.
  const TooLarge too_large{100, 50, {{"m.bin", 80, "model"}}};
  struct Case {
    SyncEvent event;
    const char* json;
  };
  // Members are filled by position, so the counters in the first progress and done cases are all
  // different: two swapped fields would show in the text. Failure details have three outcomes: no
  // key when unset, null when a null value is passed, and the nested object when a report is
  // given.
  const Case cases[] = {
      {{SyncEvent::Progress{"s1", std::nullopt, Direction::Push, {1, 2, 3, 4}}},
       R"({"kind":"progress","session_id":"s1","handoff_id":null,"direction":"push",)"
       R"("files_done":1,"files_total":2,"bytes_done":3,"bytes_total":4})"},
      {{SyncEvent::Conflict{"f1", std::nullopt, std::nullopt, "a.txt", "a (copy).txt", "cloud",
                            false}},
       R"({"kind":"conflict","sync_folder_id":"f1","session_id":null,"handoff_id":null,)"
       R"("path":"a.txt","copy_path":"a (copy).txt","copy_side":"cloud",)"
       R"("requires_confirm":false})"},
      {{SyncEvent::Conflict{"f1", "s1", "h1", "a", "b", "cloud", true}},
       R"({"kind":"conflict","sync_folder_id":"f1","session_id":"s1","handoff_id":"h1",)"
       R"("path":"a","copy_path":"b","copy_side":"cloud","requires_confirm":true})"},
      {{SyncEvent::Done{"s1", "h1", Direction::Pull, {1, 2, 3, 4, 5}}},
       R"({"kind":"done","session_id":"s1","handoff_id":"h1","direction":"pull",)"
       R"("files_pushed":1,"files_pulled":2,"files_deleted":3,"bytes":4,"conflicts":5})"},
      // Without details: six keys, "handoff_id" and "reason" null.
      {{SyncEvent::Failed{"s1", std::nullopt, Direction::Push, {"SYNC_FOLDER_MISSING", {}, {}}}},
       R"({"kind":"failed","session_id":"s1","handoff_id":null,"direction":"push",)"
       R"("code":"SYNC_FOLDER_MISSING","reason":null})"},
      {{SyncEvent::Failed{"s1", "h1", Direction::Pull,
                          {"PROJECT_TOO_LARGE", "too big", too_large.serialize()}}},
       R"({"kind":"failed","session_id":"s1","handoff_id":"h1","direction":"pull",)"
       R"("code":"PROJECT_TOO_LARGE","reason":"too big","details":{"total_bytes":100,)"
       R"("limit_bytes":50,"largest_files":[{"path":"m.bin","bytes":80,"kind":"model"}]}})"},
      {{SyncEvent::State{"f1", "p1", sync_live::FolderSyncState::Paused, "2026-01-31T09:15:00Z",
                         std::nullopt}},
       R"({"kind":"state","sync_folder_id":"f1","project_id":"p1","state":"paused",)"
       R"("since":"2026-01-31T09:15:00Z","reason":null})"},
      {{SyncEvent::State{"f1", "p1", sync_live::FolderSyncState::Error, "2026-01-31T09:15:00Z",
                         "disk full"}},
       R"({"kind":"state","sync_folder_id":"f1","project_id":"p1","state":"error",)"
       R"("since":"2026-01-31T09:15:00Z","reason":"disk full"})"},
      {{SyncEvent::Notice{"f1", "cloud_deleted_kept_local", {"a", "b", "c"}, 12}},
       R"({"kind":"notice","sync_folder_id":"f1","code":"cloud_deleted_kept_local",)"
       R"("paths":["a","b","c"],"count":12})"},
      {{SyncEvent::Activity{"f1", Direction::Pull, 2, 300, "cloud", {}, 1, 10}},
       R"({"kind":"activity","sync_folder_id":"f1","direction":"pull","files":2,"bytes":300,)"
       R"("origin":"cloud","recent_paths":[],"pending_files":1,"pending_bytes":10})"},
      {{SyncEvent::FolderProgress{"f1", "p1", Direction::Push, {}}},
       R"({"kind":"folder_progress","sync_folder_id":"f1","project_id":"p1",)"
       R"("direction":"push","files_done":0,"files_total":0,"bytes_done":0,"bytes_total":0})"},
      {{SyncEvent::FolderDone{"f1", "p1", Direction::Pull, {0, 9, 0, 1024, 1}}},
       R"({"kind":"folder_done","sync_folder_id":"f1","project_id":"p1","direction":"pull",)"
       R"("files_pushed":0,"files_pulled":9,"files_deleted":0,"bytes":1024,"conflicts":1})"},
      {{SyncEvent::FolderFailed{"f1", "p1", Direction::Push,
                                {"PROJECT_TOO_LARGE", std::nullopt, TooLarge{}.serialize()}}},
       R"({"kind":"folder_failed","sync_folder_id":"f1","project_id":"p1",)"
       R"("direction":"push","code":"PROJECT_TOO_LARGE","reason":null,)"
       R"("details":{"total_bytes":0,"limit_bytes":0,"largest_files":[]}})"},
      // A caller that could not build its details passes null, which is written as such.
      {{SyncEvent::FolderFailed{"f1", "p1", Direction::Push,
                                {"PROJECT_TOO_LARGE", std::nullopt, json::Value()}}},
       R"({"kind":"folder_failed","sync_folder_id":"f1","project_id":"p1",)"
       R"("direction":"push","code":"PROJECT_TOO_LARGE","reason":null,"details":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.event.serialize()), c.json);
}

TEST(SyncViews, OnceResultAndDirections) {
  EXPECT_EQ(to_string(sync_live::OnceResult{"/w/app", true, 0, 2, 1}.serialize()),
            R"({"path":"/w/app","up_to_date":true,"files_pushed":0,"files_pulled":2,)"
            R"("conflicts":1,"files_failed":0,"left_out":[],"left_out_count":0})");
  // The first ten left-out paths are named, in path order, and all of them counted; a retry's
  // total keeps naming at most ten.
  sync_skipped::SkipSet left;
  // Starting at 10 keeps each number at two digits, so text order equals number order: p10 to p21.
  // With p2 and p10 mixed, path order would differ from insertion order and the expected text
  // below would be wrong.
  for (int i = 0; i < 12; ++i) left.insert("p" + std::to_string(i + 10), i == 0 ? "too_large" : "mode_differs");
  sync_live::OnceResult r{"tier_a", true, 20, 0, 0};
  r.files_failed = 1;
  r.add_left_out(left);
  std::string named;
  // Builds the ten entries that should be named, p10 to p19. The first has its own reason, which
  // shows that reasons stay with their paths; p20 and p21 appear only in the count of 12.
  for (int i = 0; i < 10; ++i) {
    named += std::string(i ? "," : "") + R"({"path":"p)" + std::to_string(i + 10) + R"(","reason":")" +
             (i == 0 ? "too_large" : "mode_differs") + R"("})";
  }
  EXPECT_EQ(to_string(r.serialize()), R"({"path":"tier_a","up_to_date":true,"files_pushed":20,"files_pulled":0,)"
                                      R"("conflicts":0,"files_failed":1,"left_out":[)" + named + R"(],"left_out_count":12})");
  // Adding the same result twice stands for a retry. The counts add up, 12 + 12 = 24 left out and
  // 20 + 20 = 40 pushed, while the named paths stay at the limit of ten.
  sync_live::OnceResult total{"tier_a", true, 0, 0, 0};
  total.add(r);
  total.add(r);
  EXPECT_EQ(total.left_out.size(), 10u);
  EXPECT_EQ(total.left_out_count, 24u);
  EXPECT_EQ(total.files_pushed, 40u);
  EXPECT_EQ(to_string(sync_live::directions_to_value({Direction::Push, Direction::Pull})),
            R"(["push","pull"])");
  EXPECT_EQ(to_string(sync_live::directions_to_value({})), "[]");
}

// Left-out paths are grouped by reason, with one notice for each, and the reason becomes the tail
// of the notice code.
TEST(SyncViews, LeftOutPathsAreNoticesOnePerReason) {
  sync_skipped::SkipSet left;
  // Eleven files share a reason, one more than a notice names: the text lists big10 to big19 and
  // the count says 11.
  for (int i = 0; i < 11; ++i) left.insert("big" + std::to_string(i + 10) + ".bin", "too_large");
  left.insert("run.sh", "mode_differs");
  std::vector<std::string> got;
  for (const auto& e : sync_live::left_out_notices("f1", left)) got.push_back(to_string(e.serialize()));
  std::string named;
  for (int i = 0; i < 10; ++i) named += std::string(i ? "," : "") + "\"big" + std::to_string(i + 10) + ".bin\"";
  // Comparing whole vectors also checks the order of the notices: mode_differs comes first
  // although it was inserted last, so the order does not follow insertion.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"kind":"notice","sync_folder_id":"f1","code":"left_out_mode_differs","paths":["run.sh"],"count":1})",
                     R"({"kind":"notice","sync_folder_id":"f1","code":"left_out_too_large","paths":[)" + named + R"(],"count":11})"}));
  // With nothing left out there is no notice at all, not one with a count of zero.
  EXPECT_TRUE(sync_live::left_out_notices("f1", {}).empty());
}

TEST(SyncViews, LargeFileKindByExtension) {
  struct Case {
    const char* path;
    const char* kind;
  };
  // Case is ignored, and the text after the last dot of the file name decides, so b.tar.gz is
  // judged by gz. A dot in a directory name does not count: dir.bin/readme is "other", as are a
  // name without a dot and one that ends in a dot.
  const Case cases[] = {
      {"w/model.safetensors", "model"}, {"W.BIN", "model"},       {"a/b.tar.gz", "archive"},
      {"x.Parquet", "data"},            {"clip.webm", "video"},   {"notes.txt", "other"},
      {"Makefile", "other"},            {"dir.bin/readme", "other"}, {"trailing.", "other"},
      {"a/b/c.7z", "archive"},          {"data.jsonl", "data"},
  };
  for (const Case& c : cases) EXPECT_EQ(sync_engine::large_file_kind(c.path), c.kind) << c.path;
}

// Builds one input entry for the reader tests. A null argument means that the key is left out, not
// written as null, so the cases below can drop a key by passing nullptr.
json::Value entry(json::Value path, json::Value bytes, json::Value kind) {
  json::Object o;
  if (!path.is_null()) o.push_back("path", std::move(path));
  if (!bytes.is_null()) o.push_back("bytes", std::move(bytes));
  if (!kind.is_null()) o.push_back("kind", std::move(kind));
  return o;
}

// The path is the one field a row cannot do without; the other two have fallbacks.
TEST(SyncViews, LargeFileEntryIsReadLeniently) {
  struct Case {
    json::Value entry;
    std::optional<LargeFile> row;
  };
  // Bytes that are negative, fractional or given as text become 0, while the largest unsigned
  // 64-bit value is kept exactly. A kind that is text is taken as it stands, even "video" for a
  // .bin file; a missing or numeric one is replaced by the kind from the extension. A missing or
  // non-text path, or an entry that is not an object, gives no row.
  const Case cases[] = {
      {entry("m/w.bin", 5, nullptr), LargeFile{"m/w.bin", 5, "model"}},
      {entry("m/w.bin", 5, "video"), LargeFile{"m/w.bin", 5, "video"}},
      {entry("m/w.bin", 5, 7), LargeFile{"m/w.bin", 5, "model"}},
      {entry("m/w.bin", -1, nullptr), LargeFile{"m/w.bin", 0, "model"}},
      {entry("m/w.bin", 1.5, nullptr), LargeFile{"m/w.bin", 0, "model"}},
      {entry("m/w.bin", "12", nullptr), LargeFile{"m/w.bin", 0, "model"}},
      {entry("m/w.bin", json::Value::u64(18446744073709551615ull), "any text"),
       LargeFile{"m/w.bin", 18446744073709551615ull, "any text"}},
      {entry(nullptr, 5, "model"), std::nullopt},
      {entry(3, 5, "model"), std::nullopt},
      {json::Value("m/w.bin"), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LargeFile::from_value(c.entry), c.row) << to_string(c.entry);
  }
}

// The limit applies to entries looked at, not to rows produced, so unusable entries are not made
// up for by later ones.
TEST(SyncViews, LargeFileListLooksAtTheFirstFiftyEntries) {
  json::Array sixty;
  for (int i = 0; i < 60; ++i) {
    // Five of the first fifty have no path; they still count toward the fifty.
    sixty.push_back(i % 10 == 3 ? entry(nullptr, i, nullptr)
                                : entry("f" + std::to_string(i) + ".zip", i, nullptr));
  }
  const std::vector<LargeFile> rows = LargeFile::list_from_value(sixty);
  // The size must be asserted before front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(rows.size(), 45u);
  EXPECT_EQ(rows.front(), (LargeFile{"f0.zip", 0, "archive"}));
  // The last row is entry 49, not a later one, so reading stopped at fifty entries although only
  // 45 rows had been collected.
  EXPECT_EQ(rows.back(), (LargeFile{"f49.zip", 49, "archive"}));

  // Null, an object and a string are not arrays, and each reads as an empty list instead of an
  // error. A report built from that still carries its two totals, so a malformed list does not
  // lose the rest.
  for (const json::Value& odd : {json::Value(), json::Value(json::Object{}), json::Value("x")}) {
    EXPECT_TRUE(LargeFile::list_from_value(odd).empty());
    EXPECT_EQ(to_string(TooLarge{1, 2, LargeFile::list_from_value(odd)}.serialize()),
              R"({"total_bytes":1,"limit_bytes":2,"largest_files":[]})");
  }
}

}  // namespace
