// A synced folder's stored base, cursor and confirmation time (the cursor never ahead of the
// base, an earlier single-object base moved over), and the session sync book.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "json/parse.h"
#include "json/write.h"
#include "rt/runtime.h"
#include "sync_live/live_base.h"
#include "sync_engine/state.h"
#include "sync_live/session_book.h"
#include "temp_dir.h"

namespace {

std::shared_ptr<store::SharedStore> memory_store() {
  return std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
}

TEST(SyncLiveState, BaseAndCursorForms) {
  auto shared = memory_store();
  EXPECT_TRUE(sync_live::persist(*shared, "f1", {{"a.txt", "aa"}, {"B.txt", "bb"}, {"docs", "dir"}, {"docs/b.md", "cc"}}, 7));
  EXPECT_TRUE(sync_live::persist(*shared, "f1", {{"a.txt", std::nullopt}, {"docs/b.md", "dd"}}, std::nullopt));
  {
    auto held = shared->lock();
    EXPECT_EQ(held->get<std::string>("sync_cursor:f1").value(), "7");
    const std::vector<std::pair<std::string, std::string>> rows = {{"B.txt", "bb"}, {"docs", "dir"}, {"docs/b.md", "dd"}};
    EXPECT_EQ(held->base_entries("f1").value(), rows) << "byte order, B before a";
  }
  auto saved = sync_live::load(*shared, "f1");
  EXPECT_EQ(saved.cursor, 7u) << "no cursor given leaves the stored one";
  EXPECT_EQ(saved.base.size(), 3u);
  EXPECT_EQ(saved.synced_at, std::nullopt);

  const std::pair<const char*, std::optional<std::uint64_t>> cursors[] = {
      {"00042", 42}, {"42x", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"+5", std::nullopt}, {"18446744073709551616", std::nullopt}, {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [text, want] : cursors) {
    auto held = shared->lock();
    ASSERT_TRUE(held->put("sync_cursor:f2", std::string(text)));
    EXPECT_EQ(sync_live::read_cursor(*held, "f2"), want) << text;
  }
  {
    auto held = shared->lock();
    ASSERT_TRUE(held->put("sync_cursor:f2", std::uint64_t{42}));  // a number, not a text
    EXPECT_EQ(sync_live::read_cursor(*held, "f2"), std::nullopt);
    sync_live::write_synced_at(*held, "f2", "2025-03-01T09:30:00Z");
  }
  EXPECT_EQ(sync_live::load(*shared, "f2").synced_at, "2025-03-01T09:30:00Z");
}

// A base stored as one object (as earlier versions wrote it) is read as it is and moved over to
// rows by the first write, which also takes the changes; a value that is no base reads as empty
// and goes the same way. Another folder whose id begins with this one's is left alone.
TEST(SyncLiveState, OneObjectBaseMovesToRowsAtTheFirstWrite) {
  struct Case {
    const char* stored;
    sync_engine::SyncBase read;
    sync_engine::SyncBase after;
  };
  const Case cases[] = {
      {R"({"a.txt":"aa","d":"dir","d/b.md":"bb"})", {{"a.txt", "aa"}, {"d", "dir"}, {"d/b.md", "bb"}},
       {{"d", "dir"}, {"d/b.md", "b2"}, {"new.txt", "nn"}}},
      {R"({})", {}, {{"d/b.md", "b2"}, {"new.txt", "nn"}}},
      {R"(["a.txt"])", {}, {{"d/b.md", "b2"}, {"new.txt", "nn"}}},
      {R"({"a.txt":1})", {}, {{"d/b.md", "b2"}, {"new.txt", "nn"}}},
  };
  for (const Case& c : cases) {
    auto shared = memory_store();
    auto held = shared->lock();
    ASSERT_TRUE(held->put("sync_base:f1", *json::parse(c.stored)));
    ASSERT_TRUE(held->put("sync_base:f10", *json::parse(R"({"x":"xx"})")));
    EXPECT_EQ(sync_live::read_base(*held, "f1"), c.read) << c.stored;
    ASSERT_TRUE(sync_live::write_base_changes(*held, "f1", {{"a.txt", std::nullopt}, {"d/b.md", "b2"}, {"new.txt", "nn"}}, 9));
    EXPECT_EQ(held->get<json::Value>("sync_base:f1").value(), std::nullopt) << c.stored;
    EXPECT_EQ(sync_live::read_base(*held, "f1"), c.after) << c.stored;
    EXPECT_EQ(sync_live::read_cursor(*held, "f1"), 9u);
    EXPECT_EQ(sync_live::read_base(*held, "f10"), (sync_engine::SyncBase{{"x", "xx"}}));
  }
}

// The state file refuses one kind of write, as a full disk or a broken file would, or as a kill
// between the two writes leaves them: entries and cursor are stored together or not at all, and
// the folder's writer keeps what failed for its next write.
TEST(SyncLiveState, EntriesAndCursorAreStoredTogetherOrNotAtAll) {
  const std::pair<const char*, const char*> refusals[] = {
      {"sync_base_entry", "1"},
      {"kv", "NEW.key LIKE 'sync_cursor:%'"},
  };
  for (const auto& [table, when] : refusals) {
    testing_support::TempDir dir;
    const auto file = dir / "state.db";
    {
      auto opened = store::Store::open(file);
      ASSERT_TRUE(opened);
      store::SharedStore first(std::move(*opened));
      ASSERT_TRUE(sync_live::persist(first, "f1", {{"a.txt", "aa"}}, 3));
    }
    auto sql = [&](const std::string& text) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    };
    for (const char* op : {"INSERT", "UPDATE"}) {
      sql(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON {1} WHEN {2} BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                      op, table, when));
    }
    auto opened = store::Store::open(file);
    ASSERT_TRUE(opened);
    auto shared = std::make_shared<store::SharedStore>(std::move(*opened));
    rt::Runtime rt(1, 1);
    rt.start();
    auto writer = std::make_shared<sync_live::BaseWriter>(shared, "f1");
    writer->queue({{"a.txt", "a2"}, {"b.txt", "bb"}}, 4);
    rt::block_on(writer->written());
    {
      auto held = shared->lock();
      EXPECT_EQ(sync_live::read_base(*held, "f1"), (sync_engine::SyncBase{{"a.txt", "aa"}})) << table;
      EXPECT_EQ(sync_live::read_cursor(*held, "f1"), 3u) << table;
    }
    for (const char* op : {"INSERT", "UPDATE"}) sql(fmt::format("DROP TRIGGER refuse_{};", op));
    writer->queue({{"c.txt", "cc"}}, std::nullopt);
    rt::block_on(writer->written());
    auto held = shared->lock();
    EXPECT_EQ(sync_live::read_base(*held, "f1"), (sync_engine::SyncBase{{"a.txt", "a2"}, {"b.txt", "bb"}, {"c.txt", "cc"}}))
        << table;
    EXPECT_EQ(sync_live::read_cursor(*held, "f1"), 4u) << table;
  }
}

TEST(SessionBook, CountsStatesAndTimes) {
  auto clock = std::make_shared<rt::ManualClock>();
  sync_live::SessionBook book(clock);
  auto states = [&](std::string_view folder) {
    std::string out;
    for (const auto& v : book.view(folder)) out += json::to_string(v.serialize());
    return out;
  };

  book.set_behind("f", {{"ses_b", 3}, {"ses", 9}, {"", 1}, {"sesx", 1}, {"ses_a", 1}, {"ses_a", 2}});
  book.set_incoming("f", {{"ses_b", 2}});
  EXPECT_EQ(states("f"),
            R"({"session_id":"ses_a","state":"pending","pending":2,"last_synced_at":null,"reason":null})"
            R"({"session_id":"ses_b","state":"pending","pending":5,"last_synced_at":null,"reason":null})");
  book.connection_dropped("f");
  EXPECT_EQ(book.view("f")[1].pending, 3u);

  book.session_result("f", "ses_a", "disk full");
  EXPECT_EQ(book.view("f")[0].state, sync_live::SessionSyncState::Failed);
  EXPECT_EQ(book.view("f")[0].pending, 2u);
  book.applied("f", "ses_a");
  EXPECT_EQ(book.view("f")[0].state, sync_live::SessionSyncState::Pending);
  const auto landed = book.view("f")[0].last_synced_at;
  ASSERT_TRUE(landed);

  book.set_behind("f", {});
  book.session_result("f", "ses_", std::nullopt);  // "ses_" alone is a session id
  clock->advance(std::chrono::seconds(5));
  book.set_behind("f", {{"ses_b", 1}});
  book.folder_synced("f");
  auto v = book.view("f");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].session_id, "ses_");
  EXPECT_EQ(v[1].last_synced_at, landed) << "neither behind nor failed keeps its time";
  EXPECT_EQ(v[2].state, sync_live::SessionSyncState::Synced);
  EXPECT_NE(v[2].last_synced_at, landed);

  book.set_behind("other", {});
  EXPECT_TRUE(book.view("other").empty());
  book.remove_folder("f");
  EXPECT_TRUE(book.view("f").empty());
}

}  // namespace
