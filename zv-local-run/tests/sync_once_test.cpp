// The one-shot sync: its waits while the cloud copy attaches, a full run against the fake
// runner and what it stores, the live fast path and first uploads beside a live manager, the
// failed directions per folder, and the count of local changes a push would send.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "devices_test_support.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "json/write.h"
#include "log_capture.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "store/store.h"
#include "sync_engine/state.h"
#include "sync_live/sync_once.h"
#include "temp_dir.h"
#include "test_remote.h"

namespace sync_live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync_engine::SyncError;
using sync_once::OnceOp;
using testing_support::eventually;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

// Gives each test its own SyncOnce without a live manager, wired to a fake server, an in-memory
// store and two temporary folders that play the local and the cloud side.
class SyncOnceTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the server, store, clock and remote below already
  // exist here. The folder lookup knows only "sf_1"; another id ends in SYNC_FOLDER_MISSING. The
  // remote is shared by pointer, so a test can still flip `attaching` or queue refusals after
  // SyncOnce was created.
  SyncOnceTest() : rt_(4, 2) {
    rt_.start();
    remote_->ticket = testing_support::channel_ticket(server_.base_url() + "/ch");
    auto root = local_.path();
    once_ = SyncOnce::create(
        store_, nullptr,
        [root](std::string id) -> boost::asio::awaitable<std::expected<sync_once::FolderCtx, sync_once::OnceFailure>> {
          if (id != "sf_1") co_return std::unexpected(sync_once::OnceFailure{"SYNC_FOLDER_MISSING", {}, {}});
          co_return sync_once::FolderCtx{id, "prj_1", root, "dev_here"};
        },
        [remote = remote_](const std::string&) { return remote; },
        []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string("dev_here"); }, clock_);
  }
  ~SyncOnceTest() override { runner_.stop(); }

  // Runs one operation on "sf_1" and blocks the test thread until its result is in. With
  // `advance_clock` the manual clock moves 1 s per poll while something sleeps on it, so minutes
  // of retry waits pass quickly; without it that clock stands still. The 20 s limit is real time.
  std::expected<sync_once::OnceOutcome, sync_once::OnceFailure> run_once(OnceOp op, bool advance_clock) {
    auto result = std::make_shared<std::optional<std::expected<sync_once::OnceOutcome, sync_once::OnceFailure>>>();
    auto m = std::make_shared<std::mutex>();
    // The coroutine gets its state as parameters, which are kept in its frame. Captures would live
    // in the temporary lambda, which is gone once this statement ends while the coroutine may
    // still be running.
    rt::spawn([](std::shared_ptr<SyncOnce> once, OnceOp op, decltype(result) out,
                 std::shared_ptr<std::mutex> m) -> boost::asio::awaitable<void> {
      auto running = once->run("sf_1", op, sync_once::kMethodWait);
      auto r = co_await std::move(running);
      std::lock_guard lock(*m);
      *out = std::move(r);
    }(once_, op, result, m));
    EXPECT_TRUE(eventually([&] {
      {
        // The inner block lets the mutex go before the clock moves, so a run woken by the advance
        // can take it to store its result.
        std::lock_guard lock(*m);
        if (result->has_value()) return true;
      }
      if (advance_clock && clock_->sleepers() > 0) clock_->advance(1s);
      return false;
    }, 20s));
    std::lock_guard lock(*m);
    return std::move(**result);
  }

  // Declared first and therefore destroyed last: the runtime outlives the server, the runner and
  // SyncOnce, which are torn down in reverse order before it.
  rt::Runtime rt_;
  testing_support::FakeServer server_;
  TempDir local_;
  TempDir cloud_;
  // Takes the server and the cloud folder's path, so it has to stay declared after both. Its
  // constructor does not start it; tests that need an answering cloud side call start().
  testing_support::FakeRunner runner_{server_, cloud_.path()};
  // 2025-03-04T09:05:00Z in milliseconds. It moves only when a test advances it, which makes
  // stored times exact.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'741'079'100'000);
  std::shared_ptr<testing_support::TestRemote> remote_ = std::make_shared<testing_support::TestRemote>();
  std::shared_ptr<store::SharedStore> store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  std::shared_ptr<SyncOnce> once_;
};

TEST_F(SyncOnceTest, WaitsWhileTheCloudCopyAttachesThenGivesUp) {
  testing_support::LogCapture logs("info");
  remote_->attaching = true;
  auto r = run_once(OnceOp::Push, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "SYNC_FAILED");
  EXPECT_EQ(r.error().message, "open_channel:ENV_NOT_READY:attaching");
  std::vector<std::string> delays;
  for (const auto& l : logs.lines()) {
    auto at = l.find("once: cloud copy still attaching, retrying");
    if (at == std::string::npos) continue;
    auto d = l.find("delay_ms=");
    // The marker "delay_ms=" is 9 characters long, so the value starts at d + 9 and runs to the
    // next space or line end: "delay_ms=2000 " gives "2000".
    delays.push_back(l.substr(d + 9, l.find_first_of(" \n", d + 9) - d - 9));
  }
  // The wait doubles from 2 s and is capped at 15 s. 2 + 4 + 8 + 5 × 15 makes 89 s, after which
  // this operation gives up instead of waiting a ninth time.
  EXPECT_EQ(delays, (std::vector<std::string>{"2000", "4000", "8000", "15000", "15000", "15000", "15000", "15000"}));
  EXPECT_EQ(logs.count("once: cloud copy still attaching, giving up"), 1u);
  // Giving up counts as a failed push, so the folder keeps that direction as failed until a later
  // success.
  EXPECT_EQ(once_->failed_directions("sf_1"), std::vector<Direction>{Direction::Push});
}

TEST_F(SyncOnceTest, FullRunStoresBaseAndConfirmationAndClearsTheFailedDirection) {
  // One file on each side only, so the run has to carry something both ways and the stored base
  // must end up naming both.
  write_file(local_ / "a.txt", "here");
  write_file(cloud_ / "b.txt", "there");
  runner_.start();
  remote_->attaching = true;
  // Fails first on purpose: it leaves a failure behind for the second run to clear, and it moves
  // the clock from 09:05:00 to 09:06:29, the time checked at the end.
  ASSERT_FALSE(run_once(OnceOp::Now, true));
  remote_->attaching = false;
  auto r = run_once(OnceOp::Now, false);
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message.value_or("");
  EXPECT_EQ(r->route, "tier_a");
  EXPECT_TRUE(once_->failed_directions("sf_1").empty());
  // The guard is held for the base and the synced time alike, so both reads see the same state of
  // the store.
  auto locked = store_->lock();
  auto base = read_base(*locked, "sf_1");
  EXPECT_EQ(base.at("a.txt"), sha256_of("here"));
  EXPECT_EQ(base.at("b.txt"), sha256_of("there"));
  // The first run waited 89 s on the manual clock before it gave up.
  EXPECT_EQ(read_synced_at(*locked, "sf_1"), "2025-03-04T09:06:29Z");
}

TEST_F(SyncOnceTest, StoredLimitReplacesTheDefaultProjectSize) {
  write_file(local_ / "a.txt", std::string(5000, 'a'));
  {
    // A limit of 1000 bytes against a 5000 byte file. The surrounding block frees the store before
    // the run starts, since the run needs the store itself.
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(sync_once::limit_key("sf_1"), std::uint64_t{1000}));
  }
  runner_.start();
  auto r = run_once(OnceOp::Push, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PROJECT_TOO_LARGE");
  ASSERT_TRUE(r.error().details);
  EXPECT_NE(json::to_string(*r.error().details).find("\"limit_bytes\":1000"), std::string::npos)
      << json::to_string(*r.error().details);
}

TEST_F(SyncOnceTest, PeekOutlivingTwentySecondsCountsNothingAndIsNotKept) {
  testing_support::LogCapture logs("info");
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("42")));
  }
  // Nobody answers on the channel: each check gives up after 20 s and the next one asks again.
  for (std::size_t round = 1; round <= 2; ++round) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Starts at 7, a value the check must overwrite: an empty result afterwards was really
    // returned and is not just the initial state.
    auto got = std::make_shared<std::optional<std::uint64_t>>(7);
    rt::spawn([](std::shared_ptr<SyncOnce> once, decltype(got) got,
                 std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
      auto asking = once->behind("sf_1");
      *got = co_await std::move(asking);
      *done = true;
    }(once_, got, done));
    // Round 2 needs a second request to reach the server. Had the timed-out check been kept as an
    // answer, the next one would be served without asking and this would fail.
    ASSERT_TRUE(server_.wait_requests(round));
    ASSERT_TRUE(eventually([&] {
      if (*done) return true;
      // Time passes only in these 1 s steps, so the 20 s limit is reached after about twenty polls
      // and not after twenty real seconds.
      if (clock_->sleepers() > 0) clock_->advance(1s);
      return false;
    }));
    EXPECT_EQ(*got, std::nullopt);
    // Stopped at the limit, the peek dropped its connection: none is left for the next check.
    EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; })) << server_.open_connections();
  }
  EXPECT_EQ(logs.count("peek failed reason=open_channel:peek_timeout"), 2u) << logs.text();
}

// Covers the two parts that need neither a runtime nor a server: the record of failed directions
// and the count of local changes.
TEST(SyncOnceBooks, FailedDirectionsAndLocalChangesAhead) {
  sync_once::RetryBook book;
  book.record("f", OnceOp::Push, false);
  book.record("f", OnceOp::Pull, false);
  EXPECT_EQ(book.failed("f"), (std::vector<Direction>{Direction::Push, Direction::Pull}));
  // A success clears just its own direction: Pull goes, Push stays. A successful Now covers both
  // directions and empties the folder's record.
  book.record("f", OnceOp::Pull, true);
  EXPECT_EQ(book.failed("f"), std::vector<Direction>{Direction::Push});
  book.record("f", OnceOp::Now, true);
  EXPECT_TRUE(book.failed("f").empty());

  TempDir dir;
  write_file(dir / "same.txt", "same");
  write_file(dir / "changed.txt", "new");
  write_file(dir / "new.txt", "new file");
  fs::create_directories(dir / "d");
  // Against the files above, same.txt matches its hash and adds nothing, changed.txt differs,
  // new.txt has no entry, and gone.txt has an entry but no file.
  sync_engine::SyncBase base = {
      {"same.txt", sha256_of("same")}, {"changed.txt", sha256_of("old")}, {"gone.txt", sha256_of("x")}, {"d", "dir"}};
  auto n = sync_once::ahead(dir.path(), {}, base);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // changed, new, gone; the directory does not count
}

}  // namespace
}  // namespace sync_live

namespace sync_live {
namespace {

using namespace std::chrono_literals;
using sync_once::OnceOp;

// Catches up at once and answers flushes while `answer_flush` is set; otherwise holds them
// unanswered until it stops.
struct StandInTask {
  // Atomic because the task changes the counters on runtime threads while the test thread polls
  // them and flips `answer_flush`.
  std::atomic<int> starts{0};
  std::atomic<int> running{0};
  std::atomic<bool> answer_flush{true};

  // Publishes its command channel and the caught-up state before raising the counters, so a test
  // that sees `running == 1` can rely on the folder being live and ready for flushes. Commands
  // other than a flush are taken and ignored.
  static boost::asio::awaitable<void> run(StandInTask* self, FolderTaskArgs args) {
    auto [tx, rx] = rt::channel<Cmd>();
    args.shared->set_cmd(tx);
    args.shared->set_state(FolderSyncState::Syncing, std::nullopt);
    args.shared->set_caught_up_once(true);
    args.shared->set_state(FolderSyncState::Synced, std::nullopt);
    ++self->starts;
    ++self->running;
    std::vector<FlushReply> held;
    for (;;) {
      auto next = rt::until_cancelled(args.cancel, rx.pop());
      auto cmd = co_await std::move(next);
      // Ends the loop both when the task was cancelled and when the command channel has closed.
      if (!cmd || !*cmd) break;
      if (auto* f = std::get_if<Cmd::Flush>(&(**cmd).v)) {
        if (self->answer_flush) {
          f->reply.answer(true);
        } else {
          // Moved out because `cmd` is destroyed at the end of each turn. In `held` the reply
          // stays open and unanswered until the coroutine finishes.
          held.push_back(std::move(f->reply));
        }
      }
    }
    // The command channel is withdrawn before the counter drops, so whoever sees `running == 0` no
    // longer finds a channel leading to a finished task.
    args.shared->set_cmd(std::nullopt);
    --self->running;
  }
};

// The one-shot run beside live folders: the manager lists three folders of the fake server and
// runs the stand-in task for the live one.
class SyncOnceBesideLive : public devices_test::DevicesFixture {
 protected:
  // Order matters here: device, paths and server answers are in place before refresh() reads the
  // folder list, and the final wait makes sure the live folder has caught up before a test body
  // begins.
  SyncOnceBesideLive() {
    put("sync_device:u1", "d1");
    for (const char* id : {"live", "manual", "uploaded"}) {
      std::filesystem::create_directories(dir_.path() / id);
      put(std::string("sync_folder_path:u1:") + id, (dir_.path() / id).string());
    }
    auto row = [](const std::string& id, const std::string& project) {
      return R"({"sync_folder_id":")" + id + R"(","device_id":"d1","project_id":")" + project + R"(","status":"active"})";
    };
    server_.on("GET", "/v1/sync/folders",
               devices_test::Reply::json(200, R"({"folders":[)" + row("live", "p_live") + "," + row("manual", "p_manual") +
                                                  "," + row("uploaded", "p_manual") + "]}"));
    // Answers by project: a target containing "p_manual" is manual, anything else auto. So "live"
    // gets a live task, while "manual" and "uploaded" share a manual project and get none.
    server_.handle([](const testing_support::RecordedRequest& r) {
      const bool manual = r.target.find("p_manual") != std::string::npos;
      return devices_test::Reply::json(200, std::string(R"({"effective_mode":")") + (manual ? "manual" : "auto") + "\"}");
    });
    // A confirmed sync time is all that sets "uploaded" apart from "manual"; it keeps that folder
    // out of the first uploads.
    EXPECT_TRUE(store_->lock()->put("sync_live_synced_at:uploaded", std::string("2025-03-01T00:00:00Z")));
    live_ = LiveSync::create(
        zv_, devices_, store_, [](const std::string&) { return nullptr; },
        [this](FolderTaskArgs args) { return StandInTask::run(&task_, std::move(args)); }, clock_);
    auto [tx, rx] = rt::channel<SyncEvent>();
    events_ = std::make_shared<rt::Receiver<SyncEvent>>(std::move(rx));
    auto root = dir_.path();
    once_ = SyncOnce::create(
        store_, live_,
        [root](std::string id) -> boost::asio::awaitable<std::expected<sync_once::FolderCtx, sync_once::OnceFailure>> {
          co_return sync_once::FolderCtx{id, "p", root / id, "d1"};
        },
        [remote = remote_](const std::string&) { return remote; },
        []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string("d1"); }, clock_);
    once_->set_events(tx);
    rt::block_on(live_->refresh(false));
    EXPECT_TRUE(eventually([&] { return task_.running == 1; }));
  }
  // The task's coroutine holds a plain pointer to `task_`, so the fixture waits for it to finish
  // before its members are destroyed.
  ~SyncOnceBesideLive() override {
    live_->stop_all("shutdown");
    eventually([&] { return task_.running == 0; });
  }

  // Runs one operation to its end, moving the manual clock on while it sleeps.
  std::expected<sync_once::OnceOutcome, sync_once::OnceFailure> run_once(const std::string& id, OnceOp op,
                                                                         sync_once::AttachWait wait = sync_once::kMethodWait) {
    // `done` is set after `out` is written, so once the test thread sees it true it may read the
    // result without a mutex.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto out = std::make_shared<std::optional<std::expected<sync_once::OnceOutcome, sync_once::OnceFailure>>>();
    rt::spawn([](std::shared_ptr<SyncOnce> once, std::string id, OnceOp op, sync_once::AttachWait wait, decltype(out) out,
                 std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
      auto running = once->run(id, op, wait);
      *out = co_await std::move(running);
      *done = true;
    }(once_, id, op, wait, out, done));
    EXPECT_TRUE(eventually([&] {
      if (*done) return true;
      if (clock_->sleepers() > 0) clock_->advance(1s);
      return false;
    }, 20s));
    return std::move(**out);
  }
  // Takes what has arrived so far without waiting, leaving the channel empty so the next call
  // returns only newer events.
  std::vector<SyncEvent> drain() {
    std::vector<SyncEvent> out;
    while (auto e = events_->try_pop()) out.push_back(std::move(*e));
    return out;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'741'079'100'000);
  std::shared_ptr<testing_support::TestRemote> remote_ = std::make_shared<testing_support::TestRemote>();
  StandInTask task_;
  std::shared_ptr<LiveSync> live_;
  std::shared_ptr<SyncOnce> once_;
  std::shared_ptr<rt::Receiver<SyncEvent>> events_;
};

TEST_F(SyncOnceBesideLive, CaughtUpFolderSettlesInsteadOfAFullRun) {
  // Puts a fresh count in the cache beforehand; without it the later check that a success clears
  // the peek would pass on an empty cache.
  once_->peek_cache().put("live", sync_peek::Count{4, 0, 0, std::nullopt}, clock_->mono_ms());
  for (OnceOp op : {OnceOp::Pull, OnceOp::Push}) {
    auto r = run_once("live", op);
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(r->route, "live");
    EXPECT_TRUE(r->up_to_date);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    auto* done = std::get_if<SyncEvent::FolderDone>(&events[0].variant);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->direction, op == OnceOp::Pull ? Direction::Pull : Direction::Push);
    // The totals are added up so that one comparison shows that nothing was moved, deleted or in
    // conflict.
    EXPECT_EQ(done->totals.files_pushed + done->totals.files_pulled + done->totals.files_deleted + done->totals.bytes +
                  done->totals.conflicts,
              0u);
  }
  EXPECT_EQ(remote_->opens(), 0) << "no engine ran";
  EXPECT_EQ(task_.starts, 1);
  EXPECT_FALSE(once_->peek_cache().fresh("live", clock_->mono_ms())) << "a success clears the peek";

  // A flush not answered within 120 s: the live task is stopped for a full run and started
  // again after it.
  task_.answer_flush = false;
  // One queued refusal makes the full run end as soon as it opens its channel, which proves the
  // fallback was taken without needing a runner.
  remote_->refusals = {testing_support::open_refusal("NETWORK")};
  auto r = run_once("live", OnceOp::Push);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open_channel:NETWORK");
  EXPECT_EQ(remote_->opens(), 1);
  // A second start shows the live task comes back even though the full run in between failed.
  EXPECT_TRUE(eventually([&] { return task_.starts == 2 && task_.running == 1; }));
  EXPECT_EQ(once_->failed_directions("live"), std::vector<Direction>{Direction::Push});
}

TEST_F(SyncOnceBesideLive, FirstUploadsWaitUpToFiveMinutesForTheCloudCopy) {
  testing_support::LogCapture logs("info");
  remote_->attaching = true;
  // Only the manual folder without a confirmed sync gets a first upload.
  EXPECT_EQ(once_->finish_first_uploads(), std::vector<std::string>{"manual"});
  // A sleeper on the clock means the first upload is inside its retry wait, so the calls below
  // surely meet a run in progress.
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() > 0; }));
  EXPECT_TRUE(once_->finish_first_uploads().empty()) << "its run is still going";
  // A second run on the same folder is turned away with SYNC_BUSY at once; it neither queues nor
  // joins the one under way.
  auto busy = run_once("manual", OnceOp::Push);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "SYNC_BUSY");
  EXPECT_TRUE(eventually([&] {
    if (logs.count("once: cloud copy still attaching, giving up") == 1) return true;
    if (clock_->sleepers() > 0) clock_->advance(1s);
    return false;
  }, 20s));
  // Waits of 2, 4, 8 s, then nineteen of 15 s: the next would end past 300 s.
  EXPECT_EQ(logs.count("once: cloud copy still attaching, retrying"), 22u);
  // The first try plus 22 retries. The waits add up to 14 + 19 × 15 = 299 s, so one more of 15 s
  // would reach 314 s.
  EXPECT_EQ(logs.count("attempts=23"), 1u);
  // Polled, because the log line about giving up can appear before the failure has been recorded.
  EXPECT_TRUE(eventually([&] { return once_->failed_directions("manual") == std::vector<Direction>{Direction::Push}; }));
}

// The base grows with the folder: it is read from the store on the blocking pool, and while
// another thread holds the store the event loop's one thread goes on with other work.
TEST(SyncOnceLoop, TheBaseIsReadOffTheEventLoop) {
  // A single loop thread is essential: with a second one the small task below could run there and
  // hide a blocked loop.
  rt::Runtime rt(1, 2);
  rt.start();
  auto store = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  TempDir local;
  auto remote = std::make_shared<testing_support::TestRemote>();
  remote->refusals.push_back(testing_support::open_refusal("UNAVAILABLE"));
  auto once = SyncOnce::create(
      store, nullptr,
      [root = local.path()](std::string id) -> boost::asio::awaitable<std::expected<sync_once::FolderCtx, sync_once::OnceFailure>> {
        co_return sync_once::FolderCtx{id, "prj_1", root, "dev_here"};
      },
      [remote](const std::string&) { return remote; },
      []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string("dev_here"); },
      std::make_shared<rt::ManualClock>(1'741'079'100'000));
  // The test thread keeps the store locked from before the run starts, so the run cannot get past
  // reading its base. The optional lets the lock be released midway.
  std::optional<store::SharedStore::Guard> held(store->lock());
  std::promise<bool> done;
  auto finished = done.get_future();
  rt::spawn([](std::shared_ptr<SyncOnce> once, std::promise<bool> done) -> boost::asio::awaitable<void> {
    auto running = once->run("sf_1", OnceOp::Push, sync_once::kMethodWait);
    auto r = co_await std::move(running);
    done.set_value(r.has_value());
  }(once, std::move(done)));
  // Started after the run: on the loop, it would wait behind the run's wait for the store.
  auto answered = rt::spawn_future([]() -> boost::asio::awaitable<bool> { co_return true; }());
  EXPECT_EQ(answered.wait_for(10s), std::future_status::ready) << "the loop waited for the store";
  held.reset();
  // Has to be an ASSERT: get() on a future that is not ready would block the test instead of
  // failing it.
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(finished.get()) << "the channel was refused";
  // One open shows the run went on to the channel after the store was freed, so its failure came
  // from the refusal and not from the base read.
  EXPECT_EQ(remote->opens(), 1);
}

}  // namespace
}  // namespace sync_live
