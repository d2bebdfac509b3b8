// The outbox writer: what is queued goes in a few commits, in order per run, each event answered
// only once its commit is on the disk; a commit the disk refuses keeps its events for a retry.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "json/parse.h"
#include "json/write.h"
#include "log_capture.h"
#include "rt/runtime.h"
#include "store/outbox_writer.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "temp_dir.h"
#include "wal_sync_log.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// What the writer answered, in the order it answered, as "run n seq" (or "run n refused").
class Answers {
 public:
  store::OutboxWriter::Done done(std::string run, int n, store::OutboxWriter::Done check = {}) {
    return [this, run = std::move(run), n, check = std::move(check)](const store::Result<store::PushOutcome>& r) {
      if (check) check(r);
      std::lock_guard lock(m_);
      if (!r) {
        got_.push_back(run + " " + std::to_string(n) + " error " + r.error().display());
      } else if (r->refused) {
        got_.push_back(run + " " + std::to_string(n) + " refused");
      } else {
        got_.push_back(run + " " + std::to_string(n) + " " + std::to_string(r->local_seq));
      }
    };
  }
  std::vector<std::string> got() const {
    std::lock_guard lock(m_);
    return got_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> got_;
};

store::OutboxPush event(const std::string& run, int n, std::string session = "s1") {
  return {std::move(session), run, 0, store::OutboxEvent{"status", json::Object{{"n", n}}, "2026-01-02T03:04:05.678Z"}};
}

// The stored rows of a run in number order, as "seq:n" with n from the payload.
std::vector<std::string> rows(store::SharedStore& s, const std::string& run) {
  std::vector<std::string> out;
  auto pending = s.lock()->outbox_pending(run, 100'000);
  EXPECT_TRUE(pending);
  for (const auto& row : pending.value_or(std::vector<store::PendingEvent>{})) {
    auto envelope = json::parse(row.envelope);
    out.push_back(std::to_string(row.local_seq) + ":" + json::to_string(*envelope->find("payload")->find("n")));
  }
  return out;
}

class OutboxWriterTest : public ::testing::Test {
 protected:
  OutboxWriterTest() : rt_(1, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::open(dir_.path() / "state.sqlite3")));
  }
  ~OutboxWriterTest() override {
    if (writer_) writer_->close();
    rt_.shutdown();
  }
  bool idle() { return rt::block_on(writer_->idle(10s)); }

  testing_support::TempDir dir_;
  testing_support::WalSyncLog log_;  // before the store, which must close first
  rt::Runtime rt_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<store::OutboxWriter> writer_;
};

// Two runs' events, pushed in turn while a commit cannot start: a handful of commits for all of
// them, each run numbered in the order of its pushes, and each event answered once its commit is
// on the disk and visible to another connection of the file.
TEST_F(OutboxWriterTest, StoresWhatIsQueuedInFewCommitsInOrderAndAnswersOnceDurable) {
  writer_ = store::OutboxWriter::create(store_, clock_);
  auto reader = sqlite::Connection::open((dir_.path() / "state.sqlite3").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(reader);
  std::atomic<int> undurable{0};
  std::mutex reader_m;
  // Whether the answered row is on the disk and another connection of the file reads it.
  auto durable = [&](const std::string& run) {
    return [&, run](const store::Result<store::PushOutcome>& r) {
      std::lock_guard lock(reader_m);
      if (log_.unsynced_writes() != 0) ++undurable;
      auto stmt = reader->prepare("SELECT COUNT(*) FROM local_event_outbox WHERE run_id=?1 AND local_seq=?2");
      if (!r || !stmt || !stmt->bind(1, std::string_view(run)) || !stmt->bind(2, r->local_seq) ||
          !stmt->step().value_or(false) || stmt->int64(0).value_or(0) != 1) {
        ++undurable;
      }
    };
  };
  Answers answers;
  const std::size_t syncs = log_.syncs();
  {
    auto held = store_->lock();  // no commit until all are queued
    for (int n = 1; n <= 1'500; ++n) {
      for (std::string run : {"ra", "rb"}) {
        ASSERT_TRUE(writer_->push(event(run, n), answers.done(run, n, durable(run))));
      }
    }
    EXPECT_TRUE(answers.got().empty()) << "nothing is answered before its commit";
    EXPECT_EQ(writer_->queued("ra"), 1'500u);
    EXPECT_EQ(writer_->queued(), 3'000u);
  }
  ASSERT_TRUE(idle());
  EXPECT_LE(log_.syncs() - syncs, 6u) << "3,000 events in at most 1,000 a commit, plus the first taken alone";
  EXPECT_EQ(undurable.load(), 0);
  EXPECT_EQ(writer_->queued(), 0u);

  std::vector<std::string> expected_answers;
  std::vector<std::string> expected_rows;
  for (int n = 1; n <= 1'500; ++n) {
    for (std::string run : {"ra", "rb"}) expected_answers.push_back(run + " " + std::to_string(n) + " " + std::to_string(n));
    expected_rows.push_back(std::to_string(n) + ":" + std::to_string(n));
  }
  EXPECT_EQ(answers.got(), expected_answers);
  EXPECT_EQ(rows(*store_, "ra"), expected_rows);
  EXPECT_EQ(rows(*store_, "rb"), expected_rows);

  // A reclaimed run's events are refused, the other run's go on from where they were.
  ASSERT_TRUE(store_->lock()->outbox_reclaim("ra"));
  ASSERT_TRUE(writer_->push(event("ra", 0), answers.done("ra", 0)));
  ASSERT_TRUE(writer_->push(event("rb", 0), answers.done("rb", 0)));
  ASSERT_TRUE(idle());
  auto got = answers.got();
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), (std::vector<std::string>{"ra 0 refused", "rb 0 1501"}));
}

// Stored is not yet answered: the writer is idle only once the answers of its last commit are
// given, so that whoever waited for it finds them.
TEST_F(OutboxWriterTest, IsIdleOnlyOnceTheStoredEventsAreAnswered) {
  writer_ = store::OutboxWriter::create(store_, clock_);
  auto answering = std::make_shared<std::promise<void>>();
  auto entered = answering->get_future();
  std::promise<void> release;
  ASSERT_TRUE(writer_->push(event("ra", 1), [answering, released = release.get_future().share()](const auto&) {
    answering->set_value();
    released.wait_for(10s);
  }));
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer_->queued(), 0u) << "stored";
  EXPECT_FALSE(rt::block_on(writer_->idle(50ms))) << "its answer is still being given";
  release.set_value();
  EXPECT_TRUE(idle());
}

// A full disk: the commit fails, nothing is answered or lost, the events count as queued, the
// log says so once, each waiting session is named once, pushes past the bound are refused with
// the disk's error, and once the disk takes writes again every event is stored once, in its
// order; a disk that fills again names the sessions anew.
TEST_F(OutboxWriterTest, AFailedCommitKeepsTheEventsAndStoresThemOnceWhenTheDiskTakesThemAgain) {
  writer_ = store::OutboxWriter::create(store_, clock_, store::OutboxLimits{.events = 6});
  std::mutex told_m;
  std::vector<std::string> told;
  writer_->on_failing([&](const store::StoreError& e, std::vector<std::string> sessions) {
    std::lock_guard lock(told_m);
    for (auto& s : sessions) told.push_back(s + " " + e.display());
  });
  auto told_now = [&] {
    std::lock_guard lock(told_m);
    return told;
  };
  testing_support::LogCapture logs("warn");
  Answers answers;
  EXPECT_TRUE(writer_->taking());
  log_.set_full(true);
  ASSERT_TRUE(writer_->push(event("ra", 1), answers.done("ra", 1)));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "a retry waits";
  EXPECT_EQ(told_now(), std::vector<std::string>{"s1 database or disk is full"});
  EXPECT_EQ(writer_->taking().error().display(), "database or disk is full") << "room, but commits fail";
  for (auto [run, n] : std::vector<std::pair<std::string, int>>{{"rb", 1}, {"ra", 2}, {"rb", 2}, {"ra", 3}}) {
    ASSERT_TRUE(writer_->push(event(run, n, run == "rb" ? "s2" : "s1"), answers.done(run, n)));
  }
  ASSERT_TRUE(writer_->push(event("ra", 4), answers.done("ra", 4)));
  auto refused = writer_->push(event("ra", 5), answers.done("ra", 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "database or disk is full");

  // The second try meets the full disk too: still kept, and not logged again; only the session
  // queued since is named.
  clock_->advance(250ms);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1 && logs.count("outbox commit failed") == 1; }));
  EXPECT_EQ(told_now(), (std::vector<std::string>{"s1 database or disk is full", "s2 database or disk is full"}));
  EXPECT_TRUE(answers.got().empty());
  EXPECT_EQ(writer_->queued("ra"), 4u);
  EXPECT_EQ(writer_->queued("rb"), 2u);
  EXPECT_TRUE(rows(*store_, "ra").empty());
  EXPECT_EQ(logs.count("outbox commit failed, events kept for another try: database or disk is full"), 1u) << logs.text();

  log_.set_full(false);
  clock_->advance(500ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(answers.got(), (std::vector<std::string>{"ra 1 1", "rb 1 1", "ra 2 2", "rb 2 2", "ra 3 3", "ra 4 4"}));
  EXPECT_EQ(rows(*store_, "ra"), (std::vector<std::string>{"1:1", "2:2", "3:3", "4:4"}));
  EXPECT_EQ(rows(*store_, "rb"), (std::vector<std::string>{"1:1", "2:2"}));
  EXPECT_EQ(writer_->queued(), 0u);
  EXPECT_TRUE(writer_->taking());
  EXPECT_TRUE(writer_->push(event("ra", 5), answers.done("ra", 5))) << "room again";
  ASSERT_TRUE(idle());
  EXPECT_EQ(answers.got().back(), "ra 5 5");
  EXPECT_EQ(told_now().size(), 2u);

  log_.set_full(true);
  ASSERT_TRUE(writer_->push(event("ra", 6), answers.done("ra", 6)));
  ASSERT_TRUE(eventually([&] { return told_now().size() == 3; })) << "full again after a commit that stored";
  EXPECT_EQ(told_now().back(), "s1 database or disk is full");
  // The sessions are told before the retry is set, and a retry that starts its pause after the
  // clock moved would wait from the moved time: move it only once the retry waits.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "a retry waits";
  log_.set_full(false);
  clock_->advance(250ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(answers.got().back(), "ra 6 6");
}

// Closed, the writer holds the store no longer, whatever it was doing: a retry waiting on a full
// disk, events queued whose answers hold the writer (as a run's uplink does), a commit under way
// behind the store's lock. The owner's last hold of the store then closes the file.
TEST_F(OutboxWriterTest, ClosingLetsGoOfTheStoreAndOfWhatIsQueued) {
  writer_ = store::OutboxWriter::create(store_, clock_);
  log_.set_full(true);
  ASSERT_TRUE(writer_->push(event("ra", 1), [w = writer_](const store::Result<store::PushOutcome>&) {}));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "a retry waits";
  ASSERT_TRUE(writer_->push(event("ra", 2), [w = writer_](const store::Result<store::PushOutcome>&) {}));
  std::weak_ptr<store::OutboxWriter> waiting = writer_;
  writer_->close();
  writer_.reset();
  EXPECT_TRUE(waiting.expired());
  EXPECT_EQ(store_.use_count(), 1);
  log_.set_full(false);

  writer_ = store::OutboxWriter::create(store_, clock_);
  Answers answers;
  auto held = std::make_unique<store::SharedStore::Guard>(store_->lock());
  ASSERT_TRUE(writer_->push(event("rb", 1), answers.done("rb", 1)));
  auto closing = std::async(std::launch::async, [&] { writer_->close(); });
  held.reset();
  closing.get();
  const auto answered = answers.got();
  writer_.reset();
  EXPECT_EQ(store_.use_count(), 1) << "the commit under way is over when the close returns";
  EXPECT_EQ(answers.got(), answered);
}

}  // namespace
