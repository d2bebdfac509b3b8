// Exact JSON of the folder state words, live-folder rows, session sync views and skipped
// paths, and the lenient reading of a peek's per-session entries.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "sync/folder_status.h"
#include "sync/peek_by_session.h"
#include "sync/skipped_path.h"

namespace {

using json::to_string;

TEST(WireSyncStatus, LiveFolderWritesNullsInPlace) {
  // Optional fields that are not set are written as null in their usual place, so a reader finds
  // the same seven keys in the same order for each row. The records of the local-run and cursor
  // tests leave such keys out instead.
  sync_live::LiveFolderStatus s;
  s.sync_folder_id = "f1";
  s.project_id = "p1";
  s.state = sync_live::FolderSyncState::Error;
  s.since = "2026-01-31T09:15:00Z";
  EXPECT_EQ(to_string(s.serialize()),
            R"({"sync_folder_id":"f1","project_id":"p1","state":"error",)"
            R"("since":"2026-01-31T09:15:00Z","reason":null,"cursor":null,"last_synced_at":null})");
  // Filling the optional fields changes their values but neither the order nor the set of keys.
  s.reason = "r";
  s.cursor = "c";
  s.last_synced_at = "2026-01-31T09:16:00Z";
  EXPECT_EQ(to_string(s.serialize()),
            R"({"sync_folder_id":"f1","project_id":"p1","state":"error",)"
            R"("since":"2026-01-31T09:15:00Z","reason":"r","cursor":"c",)"
            R"("last_synced_at":"2026-01-31T09:16:00Z"})");
}

TEST(WireSyncStatus, SessionViewWritesZeroPending) {
  // The pending count is not set here and must still be written, as 0 and not as null. The word
  // "pending" also occurs as the state, which is a separate key.
  sync_live::SessionSyncView v;
  v.session_id = "s1";
  v.state = sync_live::SessionSyncState::Pending;
  EXPECT_EQ(to_string(v.serialize()),
            R"({"session_id":"s1","state":"pending","pending":0,"last_synced_at":null,"reason":null})");
}

TEST(WireSyncStatus, StateWords) {
  using sync_live::FolderSyncState;
  // Pairs each state with the word that goes on the wire, so renaming an enumerator must leave
  // these strings as they are.
  const std::pair<FolderSyncState, const char*> cases[] = {
      {FolderSyncState::Offline, "offline"}, {FolderSyncState::Connecting, "connecting"},
      {FolderSyncState::Syncing, "syncing"}, {FolderSyncState::Synced, "synced"},
      {FolderSyncState::Paused, "paused"},   {FolderSyncState::Error, "error"},
  };
  for (const auto& [state, word] : cases) EXPECT_EQ(to_word(state), word);
  // Session states are an enum of their own with their own to_word overload; Synced exists in both
  // and gives the same word.
  EXPECT_EQ(to_word(sync_live::SessionSyncState::Failed), "failed");
  EXPECT_EQ(to_word(sync_live::SessionSyncState::Synced), "synced");
}

TEST(WireSkippedPath, PathThenReason) {
  // The path is written as given, with its capital letter intact, and the reason as a word in
  // snake case. Changing the reason leaves the path and the key order alone.
  sync_skipped::SkippedPath p{"a/B.txt", sync_skipped::SkipReason::CaseCollision};
  EXPECT_EQ(to_string(p.to_value()), R"({"path":"a/B.txt","reason":"case_collision"})");
  p.reason = sync_skipped::SkipReason::WindowsInvalidName;
  EXPECT_EQ(to_string(p.to_value()), R"({"path":"a/B.txt","reason":"windows_invalid_name"})");
}

TEST(WirePeekBySession, EntriesYieldPairsOrNothing) {
  // When `yields` is false, id and changes are fillers that the loop does not compare.
  struct Case {
    const char* element;
    bool yields;
    const char* id;
    std::uint64_t changes;
  };
  // The count must be an unsigned 64-bit integer as written: 18446744073709551615 is the largest
  // that fits, -1 is below the range, and 3e0 is turned down although it equals 3. An empty id is
  // accepted. The array form is not, unlike in the wire records read elsewhere.
  const Case cases[] = {
      {R"({"session_id":"a","changes":3,"x":null})", true, "a", 3},
      {R"({"session_id":"","changes":0})", true, "", 0},
      {R"({"session_id":"a","changes":18446744073709551615})", true, "a", 18446744073709551615u},
      {R"({"session_id":"a","changes":-1})", false, "", 0},
      {R"({"session_id":"a","changes":2.5})", false, "", 0},
      {R"({"session_id":"a","changes":3e0})", false, "", 0},
      {R"({"session_id":"a","changes":"3"})", false, "", 0},
      {R"({"session_id":"a","changes":null})", false, "", 0},
      {R"({"session_id":7,"changes":3})", false, "", 0},
      {R"({"changes":3})", false, "", 0},
      {R"({"session_id":"a"})", false, "", 0},
      {R"("a")", false, "", 0},
      {R"(["a",3])", false, "", 0},
  };
  for (const Case& c : cases) {
    // The assertions are shared by all rows, so the trace adds the row's JSON to a failure message
    // to tell which one failed.
    SCOPED_TRACE(c.element);
    // Each element is valid JSON, so a row that yields nothing is turned down by by_session_entry
    // and not by the parser.
    auto v = json::parse(c.element);
    ASSERT_TRUE(v);
    auto entry = sync_peek::by_session_entry(*v);
    // This has to be an ASSERT: the lines below dereference the entry, which would be empty if a
    // row that should yield did not.
    ASSERT_EQ(entry.has_value(), c.yields);
    if (c.yields) {
      EXPECT_EQ(entry->first, c.id);
      EXPECT_EQ(entry->second, c.changes);
    }
  }
}

}  // namespace
