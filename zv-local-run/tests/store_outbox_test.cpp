// The outbox of local-run events: numbering (never repeating within a run), pending batches,
// all-or-nothing acknowledgement, reclaiming, listings and the envelope text.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "temp_dir.h"
#include "wal_sync_log.h"

namespace {

using store::Store;
using testing_support::TempDir;

constexpr std::int64_t kRefused = -1;

store::OutboxEvent event(std::string type = "assistant") {
  return {std::move(type), json::Object{{"n", 1}}, "2025-03-01T08:15:30.123Z"};
}

std::int64_t push(Store& s, const char* run, std::int64_t floor, const char* session = "s1") {
  auto r = s.outbox_push(session, run, floor, event());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return 0;
  return r->refused ? kRefused : r->local_seq;
}

std::vector<std::int64_t> pending_seqs(Store& s, const char* run, std::int64_t limit = 1000, std::int64_t after = 0) {
  std::vector<std::int64_t> out;
  auto rows = s.outbox_pending(run, limit, after);
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (const auto& row : *rows) out.push_back(row.local_seq);
  }
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

Store memory() { return std::move(*Store::memory()); }

TEST(Outbox, NumberIsOneMoreThanTheHighestOfStoredAndFloor) {
  struct Case {
    std::int64_t stored;  // pushes made first, numbered 1..stored
    std::int64_t floor;
    std::int64_t expected;
  };
  const Case cases[] = {{0, 0, 1}, {1, 1, 2}, {9, 5, 10}, {9, 12, 13}, {0, 57, 58}, {3, -4, 4}};
  for (const Case& c : cases) {
    Store s = memory();
    for (std::int64_t i = 0; i < c.stored; ++i) ASSERT_EQ(push(s, "r", i), i + 1);
    EXPECT_EQ(push(s, "r", c.floor), c.expected) << c.stored << "/" << c.floor;
  }
}

// After every row of a run was acknowledged, a new uplink for the same run starts from floor 0;
// the server has seen 1..3 already and would drop repeats as duplicates.
TEST(Outbox, NumbersNeverRepeatAfterEverythingWasAcknowledged) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  {
    Store s = std::move(*Store::open(path));
    for (int i = 0; i < 3; ++i) push(s, "r1", i);
    ASSERT_TRUE(s.outbox_ack("r1", {1, 2, 3}));
    ASSERT_EQ(s.outbox_count("r1", "pending").value(), 0);
    EXPECT_EQ(push(s, "r1", 3), 4);
    EXPECT_EQ(push(s, "r1", 0), 5);
    EXPECT_EQ(push(s, "other", 0), 1) << "the mark is per run";
    ASSERT_TRUE(s.outbox_ack("r1", {5, 4}));
  }
  Store s = std::move(*Store::open(path));
  EXPECT_EQ(push(s, "r1", 0), 6) << "the mark survives a restart";
  // An acknowledgement that deleted nothing (already gone) does not move the mark.
  ASSERT_TRUE(s.outbox_ack("r1", {100}));
  EXPECT_EQ(push(s, "r1", 0), 7);
}

// A deferred acknowledgement is committed without waiting for the disk; the next sync, or the
// next synced commit, brings it there. Its rows are gone at once, as with a synced one, and the
// descriptor that starts the log's writeback is closed again.
TEST(Outbox, DeferredAcksReachTheDiskWithTheNextSync) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  {
    testing_support::WalSyncLog log;
    Store s = std::move(*Store::open(path));
    for (int i = 0; i < 6; ++i) push(s, "r1", i);
    ASSERT_EQ(log.unsynced_writes(), 0u) << "pushes are synced";

    const auto descriptors = open_descriptors();
    ASSERT_TRUE(s.outbox_ack("r1", {1, 2}, store::Commit::Deferred));
    ASSERT_TRUE(s.outbox_ack("r1", {3}, store::Commit::Deferred));
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_GT(log.unsynced_writes(), 0u);
    EXPECT_EQ(pending_seqs(s, "r1"), range(4, 6));
    const std::size_t syncs = log.syncs();
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(log.unsynced_writes(), 0u);
    EXPECT_EQ(log.syncs(), syncs + 1);
    ASSERT_TRUE(s.sync()) << "nothing left to bring";

    // Commits after a deferred one are synced again.
    ASSERT_TRUE(s.outbox_ack("r1", {4}, store::Commit::Deferred));
    ASSERT_TRUE(s.outbox_ack("r1", {5}));
    EXPECT_EQ(log.unsynced_writes(), 0u);
    ASSERT_TRUE(s.outbox_ack("r1", {6}, store::Commit::Deferred));
    ASSERT_TRUE(s.put("k", 1));
    EXPECT_EQ(log.unsynced_writes(), 0u);
  }
  Store s = std::move(*Store::open(path));
  EXPECT_EQ(s.outbox_count("r1", "pending").value(), 0);
  EXPECT_EQ(push(s, "r1", 0), 7) << "the deferred acknowledgements moved the mark";
  Store in_memory = memory();
  EXPECT_TRUE(in_memory.outbox_ack("r1", {1}, store::Commit::Deferred));
  EXPECT_TRUE(in_memory.sync());
}

TEST(Outbox, PendingIsLowestFirstWithinTheLimitAndSkipsOtherRuns) {
  Store s = memory();
  for (int i = 0; i < 150; ++i) push(s, "r1", i);
  push(s, "r2", 0);
  EXPECT_EQ(pending_seqs(s, "r1", 100), range(1, 100));
  // A reader ahead of the acknowledgements asks for the rows past those it holds.
  EXPECT_EQ(pending_seqs(s, "r1", 10, 100), range(101, 110));
  EXPECT_EQ(pending_seqs(s, "r1", 10, 150), std::vector<std::int64_t>{});
  ASSERT_TRUE(s.outbox_ack("r1", range(1, 100)));
  EXPECT_EQ(pending_seqs(s, "r1", 100), range(101, 150));
  EXPECT_EQ(pending_seqs(s, "r1", 100, 120), range(121, 150));
  EXPECT_EQ(pending_seqs(s, "r2"), std::vector<std::int64_t>{1});
}

TEST(Outbox, AckIsAllOrNothing) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  Store s = std::move(*Store::open(path));
  for (int i = 0; i < 8; ++i) push(s, "r1", i);
  // A second connection makes the DELETE of number 7 fail inside the batch.
  {
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec(
        "CREATE TRIGGER refuse_7 BEFORE DELETE ON local_event_outbox WHEN old.local_seq=7 "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  }
  auto r = s.outbox_ack("r1", {5, 6, 7, 8});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "refused by test");
  EXPECT_EQ(pending_seqs(s, "r1"), range(1, 8)) << "the batch's rows stay pending";
  // The failed batch did not move the numbering mark either, and nothing was left open.
  ASSERT_TRUE(s.outbox_ack("r1", {1, 2}));
  EXPECT_EQ(pending_seqs(s, "r1"), range(3, 8));
  EXPECT_TRUE(s.outbox_ack("r1", {})) << "an empty batch commits an empty transaction";
}

// Only the named rows that are still pending go, whatever the order or repeats of the numbers,
// and the numbering mark moves to the highest row deleted, never to a number merely named.
TEST(Outbox, AckDeletesExactlyTheNamedPendingRows) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  Store s = std::move(*Store::open(path));
  for (int i = 0; i < 8; ++i) push(s, "r1", i);
  for (int i = 0; i < 3; ++i) push(s, "r2", i);
  auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->exec("UPDATE local_event_outbox SET status='reclaimed' WHERE run_id='r1' AND local_seq=4"));
  auto mark = [&] {
    auto stmt = raw->prepare("SELECT max_seq FROM local_event_outbox_acked WHERE run_id='r1'");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt ? stmt->int64(0).value_or(-1) : -1;
  };
  struct Case {
    std::vector<std::int64_t> acked;
    std::vector<std::int64_t> pending_after;
    std::int64_t mark_after;
  };
  const Case cases[] = {
      {{6, 2, 3, 4, 5, 3, 10}, {1, 7, 8}, 6},  // 4 is reclaimed and 10 was never pushed
      {{8, 1}, {7}, 8},
      {{7}, {}, 8},  // the mark never moves down
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.outbox_ack("r1", c.acked, store::Commit::Deferred));
    EXPECT_EQ(pending_seqs(s, "r1"), c.pending_after);
    EXPECT_EQ(mark(), c.mark_after);
  }
  EXPECT_EQ(s.outbox_count("r1", "reclaimed").value(), 1);
  EXPECT_EQ(pending_seqs(s, "r2"), range(1, 3)) << "rows of other runs with the same numbers stay";
}

// A stretch goes in one statement: its pending rows of its run and nothing else, the mark at the
// highest row deleted; a failure keeps every row of the stretch.
TEST(Outbox, AckRangeDeletesThePendingRowsOfItsStretchAlone) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  Store s = std::move(*Store::open(path));
  for (int i = 0; i < 12; ++i) push(s, "r1", i);
  for (int i = 0; i < 3; ++i) push(s, "r2", i);
  auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->exec("UPDATE local_event_outbox SET status='reclaimed' WHERE run_id='r1' AND local_seq=4"));
  ASSERT_TRUE(raw->exec(
      "CREATE TRIGGER refuse_11 BEFORE DELETE ON local_event_outbox WHEN old.local_seq=11 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  auto mark = [&] {
    auto stmt = raw->prepare("SELECT max_seq FROM local_event_outbox_acked WHERE run_id='r1'");
    return stmt && stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
  };
  struct Case {
    std::int64_t first, last;
    bool ok;
    std::vector<std::int64_t> pending_after;
    std::int64_t mark_after;
  };
  const Case cases[] = {
      {2, 5, true, {1, 6, 7, 8, 9, 10, 11, 12}, 5},  // 4 is reclaimed and stays
      {7, 7, true, {1, 6, 8, 9, 10, 11, 12}, 7},
      {6, 8, true, {1, 9, 10, 11, 12}, 8},           // 7 is gone already
      {9, 13, false, {1, 9, 10, 11, 12}, 8},         // the refused 11 keeps the whole stretch
      {0, 3, true, {9, 10, 11, 12}, 8},              // the mark never moves down
      {13, 20, true, {9, 10, 11, 12}, 8},            // nothing there: no mark for unused numbers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.outbox_ack_range("r1", c.first, c.last, store::Commit::Deferred).has_value(), c.ok) << c.first;
    EXPECT_EQ(pending_seqs(s, "r1"), c.pending_after) << c.first;
    EXPECT_EQ(mark(), c.mark_after) << c.first;
  }
  EXPECT_EQ(s.outbox_count("r1", "reclaimed").value(), 1);
  EXPECT_EQ(pending_seqs(s, "r2"), range(1, 3)) << "rows of other runs with the same numbers stay";
}

TEST(Outbox, ReclaimedRunRefusesPushesAndKeepsItsRows) {
  Store s = memory();
  for (int i = 0; i < 3; ++i) push(s, "r1", i);
  push(s, "r2", 0, "s2");
  EXPECT_EQ(s.outbox_reclaim("r1").value(), 3);
  EXPECT_EQ(s.outbox_reclaim("r1").value(), 0) << "already reclaimed rows are not counted";

  EXPECT_EQ(push(s, "r1", 3), kRefused);
  EXPECT_EQ(s.outbox_count("r1", "pending").value(), 0);
  EXPECT_EQ(s.outbox_count("r1", "reclaimed").value(), 3);
  EXPECT_EQ(s.outbox_count("r1", "sent").value(), 0) << "an unknown status counts 0";
  EXPECT_TRUE(pending_seqs(s, "r1").empty()) << "reclaimed rows are never sent";

  // Acknowledging a reclaimed number deletes nothing.
  ASSERT_TRUE(s.outbox_ack("r1", {1, 2, 3}));
  EXPECT_EQ(s.outbox_count("r1", "reclaimed").value(), 3);

  // A reclaim that marked nothing leaves the run open for pushes.
  EXPECT_EQ(s.outbox_reclaim("empty").value(), 0);
  EXPECT_EQ(push(s, "empty", 0), 1);

  EXPECT_EQ(s.outbox_reclaim_session("s2").value(), 1);
  EXPECT_EQ(push(s, "r2", 1, "s2"), kRefused);
  auto sessions = s.outbox_sessions().value();
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s2"})) << "all-reclaimed sessions too";
}

// A key settled by an event goes in the commit that stores the event, and only then: a refused
// event leaves it.
TEST(Outbox, AStoredEventRemovesTheKeysItSettles) {
  Store s = memory();
  for (const char* k : {"due:a", "due:b", "due:c"}) ASSERT_TRUE(s.put(k, std::string("x")));
  push(s, "gone", 0);
  ASSERT_EQ(s.outbox_reclaim("gone").value(), 1);
  auto pushed = s.outbox_push_all({store::OutboxPush{"s1", "r1", 0, event(), {"due:a", "due:missing"}},
                                   store::OutboxPush{"s1", "gone", 0, event(), {"due:b"}}});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->at(0)->local_seq, 1);
  EXPECT_TRUE(pushed->at(1)->refused);
  EXPECT_FALSE(s.get<std::string>("due:a").value()) << "settled with its event";
  EXPECT_TRUE(s.get<std::string>("due:b").value()) << "its event was refused";
  EXPECT_TRUE(s.get<std::string>("due:c").value());
}

// Each push asks whether its run was reclaimed. A file written before the index existed gets
// it on open, built from the rows it holds, and the question is then answered from the
// reclaimed rows alone instead of a read of every row of the run.
TEST(Outbox, ReclaimedCheckReadsOnlyReclaimedRowsInOlderFilesToo) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  {
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec(
        "CREATE TABLE local_event_outbox(run_id TEXT NOT NULL, local_seq INTEGER NOT NULL, "
        "session_id TEXT NOT NULL, envelope TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
        "created_ms INTEGER NOT NULL, PRIMARY KEY(run_id, local_seq));"
        "INSERT INTO local_event_outbox VALUES('old', 1, 's1', '{}', 'reclaimed', 0);"
        "INSERT INTO local_event_outbox VALUES('busy', 1, 's1', '{}', 'pending', 0);"));
  }
  Store s = std::move(*Store::open(path));
  EXPECT_EQ(push(s, "old", 0), kRefused) << "rows reclaimed before the upgrade still count";
  EXPECT_EQ(push(s, "busy", 0), 2);

  auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(raw);
  auto plan = raw->prepare(
      "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM local_event_outbox WHERE run_id=?1 AND "
      "status='reclaimed'");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->bind(1, std::string_view("busy")));
  std::string details;
  while (plan->step().value_or(false)) details += plan->text(3).value_or("") + "\n";
  EXPECT_NE(details.find("USING INDEX local_event_outbox_reclaimed"), std::string::npos) << details;
}

// The index only speeds the check up: a file that another process holds locked for writing at
// the first open that would add it still opens, answers the check from the rows, and gets the
// index at a later open.
TEST(Outbox, AFileThatCannotTakeTheIndexStillOpens) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  {
    Store first = std::move(*Store::open(path));
    push(first, "r1", 0);
    ASSERT_TRUE(first.outbox_reclaim("r1"));
  }
  auto other = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("DROP INDEX local_event_outbox_reclaimed"));
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  {
    testing_support::LogCapture logs("warn");
    auto locked = Store::open(path);
    ASSERT_TRUE(locked.has_value()) << locked.error().display();
    EXPECT_EQ(logs.count("outbox index not created"), 1u) << logs.text();
    EXPECT_EQ(push(*locked, "r1", 1), kRefused) << "without the index the check reads the rows";
  }
  ASSERT_TRUE(other->exec("COMMIT"));
  ASSERT_TRUE(Store::open(path));
  auto plan = other->prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='local_event_outbox_reclaimed'");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->step().value_or(false));
  EXPECT_EQ(plan->int64(0).value_or(0), 1) << "the next open added the index";
}

TEST(Outbox, UnsentBySessionOrdersByTimeThenRunThenNumber) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  Store s = std::move(*Store::open(path));
  push(s, "rb", 0);
  push(s, "rb", 1);
  push(s, "ra", 0);
  push(s, "rc", 0);
  push(s, "rx", 0, "other");
  ASSERT_EQ(s.outbox_reclaim("rb"), 2);
  // Pin the insert times so the order does not depend on the clock's resolution.
  {
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec(
        "UPDATE local_event_outbox SET created_ms = CASE run_id WHEN 'rc' THEN 100 ELSE 200 "
        "END"));
  }
  std::vector<std::string> got;
  auto rows = s.outbox_unsent_by_session("s1");
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    got.push_back(row.run_id + "/" + std::to_string(row.local_seq) + "/" + row.status);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"rc/1/pending", "ra/1/pending", "rb/1/reclaimed",
                                           "rb/2/reclaimed"}));
}

TEST(Outbox, EnvelopeIsCompactWithKeysInOrder) {
  Store s = memory();
  json::Object payload;
  payload.push_back("z", "first given");
  payload.push_back("a", json::Array{1, true, nullptr});
  payload.push_back("text", "\"quoted\" \\ é\n");
  ASSERT_TRUE(s.outbox_push("sess", "run", 0,
                            {"assistant", json::Value(std::move(payload)),
                             "2025-03-01T08:15:30.123Z"}));
  auto rows = s.outbox_pending("run", 100).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].envelope,
            "{\"session_id\":\"sess\",\"run_id\":\"run\",\"lease_epoch\":0,\"local_seq\":1,"
            "\"type\":\"assistant\",\"payload\":{\"z\":\"first given\",\"a\":[1,true,null],"
            "\"text\":\"\\\"quoted\\\" \\\\ é\\n\"},\"occurred_at\":\"2025-03-01T08:15:30.123Z\"}");
}

// Rows written by one process and the numbering stay when the file is opened again.
TEST(Outbox, RowsSurviveReopen) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  {
    Store s = std::move(*Store::open(path));
    for (int i = 0; i < 4; ++i) push(s, "r1", i);
    ASSERT_EQ(s.outbox_reclaim_session("nobody"), 0);
  }
  Store s = std::move(*Store::open(path));
  EXPECT_EQ(pending_seqs(s, "r1"), range(1, 4));
  EXPECT_EQ(push(s, "r1", 0), 5);
}

}  // namespace
