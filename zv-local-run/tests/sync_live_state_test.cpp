// A synced folder's stored base, cursor and confirmation time (the cursor never ahead of the
// base), and the session sync book.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "json/write.h"
#include "sync_engine/state.h"
#include "sync_live/session_book.h"
#include "temp_dir.h"

namespace {

std::shared_ptr<store::SharedStore> memory_store() {
  return std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
}

TEST(SyncLiveState, BaseAndCursorForms) {
  auto shared = memory_store();
  sync_live::persist(*shared, "f1", {}, 7);
  {
    auto held = shared->lock();
    EXPECT_EQ(json::to_string(*held->get<json::Value>("sync_base:f1").value()), "{}");
    EXPECT_EQ(held->get<std::string>("sync_cursor:f1").value(), "7");
  }
  sync_live::persist(*shared, "f1", {{"a.txt", "aa"}, {"B.txt", "bb"}, {"docs", "dir"}, {"docs/b.md", "cc"}},
                     std::nullopt);
  {
    auto held = shared->lock();
    EXPECT_EQ(json::to_string(*held->get<json::Value>("sync_base:f1").value()),
              R"({"B.txt":"bb","a.txt":"aa","docs":"dir","docs/b.md":"cc"})");
  }
  auto saved = sync_live::load(*shared, "f1");
  EXPECT_EQ(saved.cursor, 7u) << "no cursor given leaves the stored one";
  EXPECT_EQ(saved.base.size(), 4u);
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
    ASSERT_TRUE(held->put("sync_base:f2", json::Array{}));
    EXPECT_TRUE(sync_live::read_base(*held, "f2").empty());
    sync_live::write_synced_at(*held, "f2", "2025-03-01T09:30:00Z");
  }
  EXPECT_EQ(sync_live::load(*shared, "f2").synced_at, "2025-03-01T09:30:00Z");
}

TEST(SyncLiveState, CursorIsWrittenOnlyAfterTheBase) {
  // The state file refuses every base write, as a full disk or a broken file would.
  testing_support::TempDir dir;
  const auto file = dir / "state.db";
  ASSERT_TRUE(store::Store::open(file));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  for (const char* when : {"INSERT", "UPDATE"}) {
    const std::string sql = std::string("CREATE TRIGGER refuse_base_") + when + " BEFORE " + when +
                            " ON kv WHEN NEW.key LIKE 'sync_base:%' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  auto opened = store::Store::open(file);
  ASSERT_TRUE(opened);
  store::SharedStore shared(std::move(*opened));
  sync_live::persist(shared, "f1", {{"a.txt", "aa"}}, 7);
  auto held = shared.lock();
  EXPECT_EQ(held->get<json::Value>("sync_base:f1").value(), std::nullopt);
  EXPECT_EQ(held->get<std::string>("sync_cursor:f1").value(), std::nullopt);
  EXPECT_TRUE(held->put("sync_cursor:f2", std::string("7"))) << "other keys are still written";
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
