// Live folder tasks against the fake cloud runner on loopback, with a manual clock: resuming
// from the stored cursor, the exits of sessions and opens, the answers to the runner's
// changes, local edits found by the watcher, and cut links during edits on both sides.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cut_link_edits.h"
#include "editor_save.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "log_capture.h"
#include "platform/private_dir.h"
#include "protocol_frames.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "sync_engine/replace.h"
#include "sync_engine/parked.h"
#include "sync_engine/state.h"
#include "sync_live/cursor_track.h"
#include "sync_live/live.h"
#include "sync_live/local_changes.h"
#include "sync_live/pending_paths.h"
#include "temp_dir.h"
#include "test_remote.h"

namespace sync_live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync_engine::SyncError;
using testing_support::frames_with;
using testing_support::eventually;
using testing_support::FakeRunner;
using testing_support::FakeServer;
using testing_support::file_contents;
using testing_support::read_file;
using testing_support::RunnerScript;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

// All three capabilities are needed for a live session. EndingRefusalsAndTierAOnly leaves out one
// of them at a time and gets "tier_a_only" for each.
constexpr const char* kLiveWelcome = R"({"type":"welcome","capabilities":["cursor","delete","move"]})";

SyncError refused(std::string code) { return testing_support::open_refusal(std::move(code)); }

// Runs the real folder task on a real runtime, with the fake runner serving `cloud_` and a clock
// that moves only when a test moves it. A test queues one script per expected connection, starts
// the runner, calls start() and then waits through advancing() or eventually(). The first suits
// steps that need time to pass on the task's clock, the second those that must happen without it.
class LiveTaskTest : public ::testing::Test {
 protected:
  LiveTaskTest() : rt_(4, 2) {
    rt_.start();
    remote_->ticket = testing_support::channel_ticket(server_.base_url() + "/ch");
    auto [tx, rx] = rt::channel<SyncEvent>();
    events_ = std::move(rx);
    shared_ = std::make_shared<FolderShared>("sf_1", "prj_1", tx, clock_);
  }
  // The task has to end before the runner does: it still uses the connection, the folders and the
  // store, and stop() returns once its result is in or the wait has failed.
  ~LiveTaskTest() override {
    stop();
    runner_.stop();
  }

  RunnerScript live_script() {
    RunnerScript s;
    s.live = true;
    s.welcome = kLiveWelcome;
    return s;
  }

  // The task takes the `cancel_` and `ended_` of this moment. A test that starts a second task
  // replaces both first; with the old ones the new task would begin cancelled, or the previous
  // result would pass for its own.
  void start(bool resync = false) {
    FolderTaskArgs a;
    a.root = local_.path().string();
    a.options = LiveOptions::make("dev_here", "sf_1", "prj_1");
    a.remote = remote_;
    a.store = store_;
    a.shared = shared_;
    a.cancel = cancel_;
    a.sessions = sessions_;
    a.resync = resync;
    LiveEnv env;
    env.clock = clock_;
    // The lookup answers nothing for any name, so proxy settings of the machine running the tests
    // cannot draw the loopback connection elsewhere.
    env.route = std::make_shared<const proxy::Resolver>(
        proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
    auto ended = ended_;
    // The lambda captures nothing and gets its data as parameters, which are copied into the
    // coroutine's frame. Captures would belong to the temporary closure, gone at the end of this
    // statement while the coroutine still runs.
    rt::spawn([](FolderTaskArgs a, LiveEnv env, std::shared_ptr<Ended> ended) -> boost::asio::awaitable<void> {
      auto running = run_folder(std::move(a), std::move(env));
      FolderResult r = co_await std::move(running);
      std::lock_guard lock(ended->m);
      ended->result = r;
    }(std::move(a), std::move(env), ended));
    started_ = true;
  }

  // Does nothing when no task is out. Tests whose task ends by itself wait for the result and
  // clear `started_` on their own, so the destructor does not cancel and wait a second time.
  void stop() {
    if (!started_) return;
    cancel_.cancel();
    EXPECT_TRUE(eventually([&] { return result().has_value(); }));
    started_ = false;
  }

  std::optional<FolderResult> result() {
    std::lock_guard lock(ended_->m);
    return ended_->result;
  }

  // Moves the manual clock on in small steps until `pred` holds. What bounds the wait is the
  // manual time that passed, so a loaded machine only makes the steps slower; the real-time
  // guard is there for a task that hangs.
  bool advancing(const std::function<bool()>& pred, std::chrono::milliseconds step = 50ms) {
    // Twenty minutes are 1,200,000 ms, at most 24,000 steps of the default 50 ms. With a sleep of
    // 1 ms each that is at least 24 s of real time, within the 60 s guard; a larger step reaches
    // the limit in fewer rounds.
    const std::int64_t until = clock_->mono_ms() + std::chrono::milliseconds(20min).count();
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
      if (clock_->mono_ms() >= until || std::chrono::steady_clock::now() > guard) return false;
      clock_->advance(step);
      // Gives the runtime's threads a moment to act on the new time. Without the pause the clock
      // could run through the whole allowance before the task had handled its first timer.
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool synced() { return shared_->status().state == FolderSyncState::Synced; }

  // The helper's answer ("ack" or "reject") to the runner's change `id` on the first connection.
  std::string answer_of(const std::string& id) {
    auto all = runner_.frames();
    // Before the first connection there are no frames, and at(0) would throw inside a polling
    // predicate. The empty string means "not answered yet" to the callers.
    if (all.empty()) return {};
    for (const auto& f : all.at(0)) {
      const bool answer = f.starts_with(R"({"type":"ack")") || f.starts_with(R"({"type":"reject")");
      // The closing quote is part of the search, so the id "d1" does not match an answer to "d10".
      if (answer && f.find("\"id\":\"" + id + "\"") != std::string::npos) return f;
    }
    return {};
  }
  std::string state_word() {
    auto st = shared_->status();
    return std::string(to_word(st.state)) + "/" + st.reason.value_or("");
  }

  // Takes the events out of the channel, so each is seen by one call only. A predicate that polls
  // for an event has to look through the whole batch it was given.
  std::vector<SyncEvent> drain_events() {
    std::vector<SyncEvent> out;
    while (auto e = events_.try_pop()) out.push_back(std::move(*e));
    return out;
  }

  // Shared between the test and the task's coroutine, which keeps its own reference. A test may
  // therefore put a new one in `ended_` while an earlier coroutine still holds the old.
  struct Ended {
    std::mutex m;
    std::optional<FolderResult> result;
  };

  // Members are built in this order and destroyed in reverse. The runtime comes first so that it
  // outlasts what its coroutines use, and the server and `cloud_` precede the runner that is
  // constructed from them.
  rt::Runtime rt_;
  FakeServer server_;
  TempDir local_;
  TempDir cloud_;
  FakeRunner runner_{server_, cloud_.path()};
  // This start is 2025-03-04 09:05:00 UTC: 20,151 whole days and 32,700 s after the epoch. The
  // conflict copies named "2025-03-04 09.05" in the tests below follow from it, so changing it
  // means changing those names.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'741'079'100'000);
  std::shared_ptr<testing_support::TestRemote> remote_ = std::make_shared<testing_support::TestRemote>();
  std::shared_ptr<store::SharedStore> store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  std::shared_ptr<SessionBook> sessions_ = std::make_shared<SessionBook>(clock_);
  std::shared_ptr<FolderShared> shared_;
  rt::Receiver<SyncEvent> events_;
  rt::CancelToken cancel_;
  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  bool started_ = false;
};

TEST(LiveCursorTrack, CommitsOnlyOverAnsweredChanges) {
  // Three changes come with cursors out of order: 7, 3 and 5. Answering c (5) commits nothing
  // while b (3) is open. Once b is answered, 5 can be committed although a, which arrived first,
  // is still open at 7: the number decides, not the arrival.
  CursorTrack t;
  t.add("a", "7");
  t.add("b", "3");
  t.add("c", "5");
  EXPECT_FALSE(t.caught_up("12"));
  EXPECT_FALSE(t.done("c"));
  EXPECT_EQ(t.committed(), std::nullopt);
  EXPECT_TRUE(t.done("b"));
  EXPECT_EQ(t.committed(), 5u);
  EXPECT_TRUE(t.done("a"));
  EXPECT_EQ(t.committed(), 12u);  // the caught-up mark folds in once nothing is pending
  EXPECT_FALSE(t.done("unknown"));

  // Signs, blanks, trailing letters, an empty text and 2^64 are all refused. The largest 64-bit
  // value still parses, and leading zeros are allowed.
  for (const char* bad : {"+5", "-5", " 5", "12a", "", "18446744073709551616"}) {
    EXPECT_EQ(parse_cursor(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_cursor("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_cursor("00123"), 123u);
}

TEST(LiveOpenFailure, MapsRefusalCodes) {
  struct Case {
    const char* code;
    // Going by the cases, 0 is a close code, 1 a reconnect and 2 an ending reason. Reordering the
    // variant's alternatives would break these numbers without a compile error.
    int kind;  // variant index of LiveExit
    std::string detail;
  } cases[] = {
      {"CONFLICT", 2, "device_revoked"},     {"NOT_FOUND", 2, "folder_gone"},       {"SIGNED_OUT", 2, "signed_out"},
      {"UNAUTHENTICATED", 2, "signed_out"},  {"PROJECT_NOT_ON_CLOUD", 2, "local_only"}, {"ENV_NOT_READY", 0, "4409"},
      {"ENV_NOT_READY:attaching", 0, "4409"}, {"UNAVAILABLE_COMPUTER", 0, "4409"}, {"NETWORK", 1, ""},
  };
  for (const auto& c : cases) {
    LiveExit e = open_failure(c.code);
    // Checked with ASSERT first, because the blocks below look only at the alternative that is
    // present: with the wrong one, the comparison meant for this case would silently be skipped.
    ASSERT_EQ(static_cast<int>(e.v.index()), c.kind) << c.code;
    if (auto* r = std::get_if<LiveExit::Reason>(&e.v)) {
      EXPECT_EQ(r->reason, c.detail) << c.code;
    }
    if (auto* cc = std::get_if<LiveExit::CloseCode>(&e.v)) {
      EXPECT_EQ(std::to_string(cc->code), c.detail);
    }
    if (auto* rc = std::get_if<LiveExit::Reconnect>(&e.v)) {
      // The failure names no delay of its own, which leaves the wait to the growing back-off that
      // ExitsAndTheirDelays measures.
      EXPECT_FALSE(rc->delay);
    }
  }
}

TEST_F(LiveTaskTest, WebSocketPingsAloneKeepASettledFolderLive) {
  testing_support::LogCapture logs("info");
  auto s = live_script();
  // The helper's own pings go unanswered, which leaves the runner's control pings as the sign of
  // life under test.
  s.answer_pings = false;
  runner_.script(s);
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  // Five minutes with nothing from the runner but a WebSocket ping every 10 s.
  for (int i = 0; i < 30; ++i) {
    // Counted before the ping and awaited after it, so the helper has surely handled this ping
    // before ten more seconds pass. Moving the clock without waiting could let several steps pile
    // up and look like silence.
    const std::size_t pongs = runner_.pongs();
    runner_.control_ping();
    ASSERT_TRUE(eventually([&] { return runner_.pongs() > pongs; })) << i;
    clock_->advance(10s);
  }
  // Thirty rounds of 10 s are 300 s, well over the two minutes after which a silent link is
  // dropped, and it is still the first connection.
  EXPECT_TRUE(synced()) << state_word();
  EXPECT_EQ(runner_.connections(), 1);
  EXPECT_EQ(logs.count("live: channel idle, reconnecting"), 0u);
  // Without them the link counts as idle after two minutes.
  EXPECT_TRUE(advancing([&] { return logs.count("live: channel idle, reconnecting") == 1; }, 5s));
}

TEST_F(LiveTaskTest, FirstSyncExchangesManifestsThenResumesFromTheStoredCursor) {
  write_file(local_ / "mine.txt", "made here");
  write_file(cloud_ / "theirs.txt", "made in the cloud");
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  EXPECT_EQ(read_file(cloud_ / "mine.txt"), "made here");
  EXPECT_EQ(read_file(local_ / "theirs.txt"), "made in the cloud");
  // The base's writer stores what changed after the state turns: wait for it.
  ASSERT_TRUE(advancing([&] {
    auto locked = store_->lock();
    auto base = read_base(*locked, "sf_1");
    return base.contains("mine.txt") && base.contains("theirs.txt");
  }));
  {
    auto locked = store_->lock();
    auto base = read_base(*locked, "sf_1");
    EXPECT_EQ(base.at("mine.txt"), sha256_of("made here"));
    EXPECT_EQ(base.at("theirs.txt"), sha256_of("made in the cloud"));
    // Bytes, base and cursor have to agree here: the next task asks for changes after this cursor,
    // so one stored too high would skip changes for good.
    EXPECT_EQ(read_cursor(*locked, "sf_1"), runner_.cursor());
  }
  ASSERT_TRUE(advancing([&] { return !remote_->cursors().empty(); }));
  EXPECT_EQ(remote_->cursors().at(0), std::to_string(runner_.cursor()));
  // Frame 0 of a connection is the ticket and frame 1 the hello. With nothing stored the hello has
  // no cursor, and the helper sends its manifest once.
  auto first = runner_.frames().at(0);
  EXPECT_EQ(first.at(1).find("\"cursor\""), std::string::npos);
  EXPECT_EQ(frames_with(first, {"\"type\":\"manifest\""}).size(), 1u);
  stop();

  // A new task resumes: the hello carries the cursor and no manifest is exchanged.
  write_file(cloud_ / "later.txt", "while away");
  runner_.script(live_script());
  // A fresh result and a fresh token, since stop() has cancelled the old token and the old result
  // is still filled in.
  ended_ = std::make_shared<Ended>();
  cancel_ = rt::CancelToken();
  start();
  ASSERT_TRUE(advancing([&] { return synced() && fs::exists(local_ / "later.txt"); })) << state_word();
  auto second = runner_.frames().back();
  // later.txt moved the runner's cursor on by one during this session, so the hello, sent before
  // that, carried one less than the value now.
  EXPECT_NE(second.at(1).find("\"cursor\":\"" + std::to_string(runner_.cursor() - 1) + "\""), std::string::npos);
  EXPECT_TRUE(frames_with(second, {"\"type\":\"manifest\""}).empty());
}

// Copies an earlier run left unreported, one only here and one the cloud has too: the first
// compare sends both with their conflict, and each is reported once and no longer held.
TEST_F(LiveTaskTest, CopiesLeftUnreportedAreReportedOnce) {
  const std::string here = "a（本地冲突副本 2025-03-04 09.05）.txt";
  const std::string both = "b（本地冲突副本 2025-03-04 09.05）.txt";
  write_file(local_ / here, "kept a");
  write_file(local_ / both, "kept b");
  // The cloud already holds these same bytes, so this copy needs no upload; its conflict still has
  // to be reported, as the one with an upload is.
  write_file(cloud_ / both, "kept b");
  auto book = sync_engine::store_park_book(store_, "sf_1");
  for (const auto& [path, copy] : {std::pair{"a.txt", here}, {"b.txt", both}}) {
    sync_engine::ConflictInfo c;
    c.path = path;
    c.copy_path = copy;
    c.copy_side = "local";
    ASSERT_TRUE(book->hold(c));
  }
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced() && remote_->conflicts().size() >= 2; })) << state_word();
  std::set<std::string> reported;
  // The set shows that both copies were reported but would hide a repeat. The count of exactly two
  // after it is what proves that each went once.
  for (const auto& c : remote_->conflicts()) reported.insert(c.copy_path);
  EXPECT_EQ(reported, (std::set<std::string>{here, both}));
  EXPECT_EQ(remote_->conflicts().size(), 2u);
  EXPECT_EQ(read_file(cloud_ / here), "kept a");
  EXPECT_TRUE(book->held().empty());
}

TEST_F(LiveTaskTest, StoredCursorIsReadAsDigitsOnlyAndGoneClosesEndTheTask) {
  struct Case {
    const char* stored;
    const char* hello_has;  // nullptr: no cursor in the hello
    std::uint16_t close;
    const char* reason;
  } cases[] = {{"00123", "\"cursor\":\"123\"", 4404, "folder_gone"},
               {"12a", nullptr, 4404, "folder_gone"},
               {"7", "\"cursor\":\"7\"", 4410, "project_gone"}};
  // The three cases share one fixture and runner, and each starts its own task. "00123" goes out
  // as 123, "12a" is treated as no cursor at all, and either way the close code decides how the
  // task ends.
  for (const auto& c : cases) {
    {
      auto locked = store_->lock();
      ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string(c.stored)));
    }
    RunnerScript s = live_script();
    s.start = RunnerScript::Start::CloseAtOnce;
    s.close_code = c.close;
    runner_.script(s);
    if (!runner_.connections()) runner_.start();
    ended_ = std::make_shared<Ended>();
    cancel_ = rt::CancelToken();
    // Doubles as the index of the coming connection's frames: with one connection behind it, the
    // second case reads frames().at(1).
    const int before = runner_.connections();
    start();
    // The clock is not moved, so the result has to come straight from the close code. A task that
    // tried to reconnect after a delay would never finish here.
    ASSERT_TRUE(eventually([&] { return result().has_value(); })) << c.stored;
    started_ = false;
    EXPECT_EQ(result()->reason, c.reason);
    EXPECT_EQ(state_word(), std::string("error/") + c.reason);
    auto hello = runner_.frames().at(before).at(1);
    if (c.hello_has) {
      EXPECT_NE(hello.find(c.hello_has), std::string::npos) << hello;
    } else {
      EXPECT_EQ(hello.find("\"cursor\""), std::string::npos) << hello;
    }
  }
}

TEST_F(LiveTaskTest, ExitsAndTheirDelays) {
  testing_support::LogCapture logs("info");
  // Refused opens back off 500 ms, 1 s, 2 s; "computer not running" (refused, or a close with
  // 4409) waits 30 s; a close with 4401 reconnects at once; the backlog rule pauses after three
  // 1013 closes at one cursor.
  remote_->refusals = {refused("NETWORK"), refused("NETWORK"), refused("NETWORK"), refused("ENV_NOT_READY")};
  // These closes follow the four refused opens, and the list of delays below reads in the same
  // order: 500, 1000, 2000 and 30000 for the refusals, 0 for 4401, 30000 for 4409, then 0, 500 and
  // 120000 for the three 1013 closes.
  for (std::uint16_t code : {4401, 4409, 1013, 1013, 1013}) {
    RunnerScript s = live_script();
    s.start = RunnerScript::Start::CloseAtOnce;
    s.close_code = code;
    runner_.script(s);
  }
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); }, 100ms)) << state_word() << logs.text();
  std::vector<std::string> delays;
  for (const auto& l : logs.lines()) {
    if (l.find("live: reconnecting") == std::string::npos) continue;
    // "delay_ms=" is nine characters long, hence the 9 in the next line. From "delay_ms=500 " it
    // cuts "500", ending at the next blank or line end; if there is neither, the rest of the line
    // is taken.
    auto at = l.find("delay_ms=");
    delays.push_back(l.substr(at + 9, l.find_first_of(" \n", at + 9) - at - 9));
  }
  EXPECT_EQ(delays, (std::vector<std::string>{"500", "1000", "2000", "30000", "0", "30000", "0", "500", "120000"}))
      << logs.text();
  EXPECT_EQ(logs.count("live: backlog keeps overflowing at the same cursor, pausing"), 1u);
  EXPECT_EQ(logs.count("live: OpenFileChannel refused"), 4u);
}

TEST_F(LiveTaskTest, BacklogStrikesStartAgainWhenTheCursorMoves) {
  testing_support::LogCapture logs("info");
  // Two 1013 closes at no cursor; then a session that lands a.txt (cursor 101) and is closed
  // with 1013 while b.txt comes; then two more at 101. Only the fifth close pauses.
  write_file(cloud_ / "a.txt", "");
  const std::string big(200'000, 'b');  // more than one chunk: the cut comes before it is all here
  write_file(cloud_ / "b.txt", big);
  for (int i = 0; i < 2; ++i) {
    RunnerScript s = live_script();
    s.start = RunnerScript::Start::CloseAtOnce;
    s.close_code = 1013;
    runner_.script(s);
  }
  RunnerScript moving = live_script();
  // The script cuts the session in the middle of the transfers, after a.txt has landed. That moves
  // the stored cursor, so the 1013 that follows counts as the first strike at the new position.
  moving.cut_pull_after = 1;
  moving.cut_code = 1013;
  runner_.script(moving);
  for (int i = 0; i < 2; ++i) {
    RunnerScript s = live_script();
    s.start = RunnerScript::Start::CloseAtOnce;
    s.close_code = 1013;
    runner_.script(s);
  }
  runner_.script(live_script());
  runner_.start();
  start();
  // Six connections are two early closes, the cut session, two more closes and the one that stays.
  // b.txt is compared in full because its first transfer was cut.
  ASSERT_TRUE(advancing([&] { return runner_.frames().size() == 6 && synced() && read_file(local_ / "b.txt") == big; },
                        100ms))
      << state_word() << logs.text();
  std::vector<std::string> delays;
  for (const auto& l : logs.lines()) {
    if (l.find("live: reconnecting") == std::string::npos) continue;
    auto at = l.find("delay_ms=");
    delays.push_back(l.substr(at + 9, l.find_first_of(" \n", at + 9) - at - 9));
  }
  // Only the strikes start again, not the back-off: the delays go on as 0, 500, 1000, 2000. The
  // fifth close is the third strike at cursor 101 and brings the pause of 120,000 ms.
  EXPECT_EQ(delays, (std::vector<std::string>{"0", "500", "1000", "2000", "120000"})) << logs.text();
  EXPECT_EQ(logs.count("live: backlog keeps overflowing at the same cursor, pausing"), 1u);
  // Index 3 is the fourth connection, the first one after the cut. Its hello shows that the cursor
  // of a.txt was stored and b.txt's was not.
  EXPECT_NE(runner_.frames().at(3).at(1).find(R"("cursor":"101")"), std::string::npos) << runner_.frames().at(3).at(1);
}

TEST_F(LiveTaskTest, EndingRefusalsAndTierAOnly) {
  struct Case {
    std::optional<SyncError> refusal;
    const char* welcome;
    const char* state;
    FolderEnd end;
  } cases[] = {
      {refused("PROJECT_NOT_ON_CLOUD"), nullptr, "offline/local_only", FolderEnd::Reason},
      {std::nullopt, R"({"type":"welcome","capabilities":["cursor","delete"]})", "offline/tier_a_only", FolderEnd::TierAOnly},
      {std::nullopt, R"({"type":"welcome","capabilities":["delete","move"]})", "offline/tier_a_only", FolderEnd::TierAOnly},
      {std::nullopt, R"({"type":"welcome","capabilities":["cursor","move","peek"]})", "offline/tier_a_only",
       FolderEnd::TierAOnly},
  };
  runner_.start();
  for (const auto& c : cases) {
    if (c.refusal) remote_->refusals.push_back(*c.refusal);
    // The refused case queues no script, because its open fails before any connection is made. A
    // script queued for it would be played to the next case instead and shift all that follow.
    if (c.welcome) {
      RunnerScript s = live_script();
      s.welcome = c.welcome;
      runner_.script(s);
    }
    ended_ = std::make_shared<Ended>();
    cancel_ = rt::CancelToken();
    start();
    ASSERT_TRUE(advancing([&] { return result().has_value(); })) << c.state;
    started_ = false;
    EXPECT_EQ(result()->end, c.end);
    EXPECT_EQ(state_word(), c.state);
  }
}

TEST_F(LiveTaskTest, BusyWithRetryHintWaitsThatLong) {
  testing_support::LogCapture logs("info");
  RunnerScript s = live_script();
  // 1500 is none of the back-off's own steps (500, 1000, 2000), so a delay of that length can only
  // come from the hint.
  s.extra_frames = {R"({"type":"error","code":"busy","retry_after_ms":1500})"};
  runner_.script(s);
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  EXPECT_EQ(logs.count("live: reconnecting delay_ms=1500"), 1u) << logs.text();
}

TEST_F(LiveTaskTest, AnswersToTheRunnersChanges) {
  // The cloud deleted edited.txt, which this computer edited meanwhile.
  write_file(local_ / "edited.txt", "local edit");
  write_file(local_ / "moved_here.txt", "moved");
  write_file(cloud_ / "moved_here.txt", "moved");
  fs::create_directories(local_ / "full");
  write_file(local_ / "full/keep.txt", "keep");
  write_file(cloud_ / "full/keep.txt", "keep");
  // edited.txt is missing here but present in the helper's stored base below: the runner has
  // already deleted it, and the helper has yet to hear of that.
  runner_.set_base({{"moved_here.txt", sha256_of("moved")},
                    {"full/keep.txt", sha256_of("keep")}});
  {
    auto locked = store_->lock();
    ASSERT_TRUE(write_base(*locked, "sf_1",
                           {{"edited.txt", sha256_of("cloud base")},
                            {"moved_here.txt", sha256_of("moved")},
                            {"full", "dir"},
                            {"full/keep.txt", sha256_of("keep")}}));
  }
  RunnerScript s = live_script();
  // The runner is kept from sending changes it works out from its folder, so the four below are
  // the ones under test.
  s.send_changes = false;
  const std::string base = sha256_of("cloud base");
  // d1 deletes a file whose content differs from the base. m1 is a move already done here: the
  // source is absent and the target has the right bytes, so it is simply acknowledged. d2 deletes
  // a folder that still holds a file. "bad" climbs out of the root and is refused for its path
  // before anything is touched.
  s.extra_frames = {
      R"({"type":"change","id":"d1","op":"delete","path":"edited.txt","base_sha256":")" + base + R"(","cursor":"201"})",
      R"({"type":"change","id":"m1","op":"move","from":"was_here.txt","path":"moved_here.txt","base_sha256":")" +
          sha256_of("moved") + R"(","cursor":"202"})",
      R"({"type":"change","id":"d2","op":"delete","path":"full","base_sha256":"dir","cursor":"203"})",
      R"({"type":"change","id":"bad","op":"put","path":"../x","kind":"file","sha256":"","size":0})",
  };
  runner_.script(s);
  runner_.start();
  start();
  // "bad" is the last of the four. The others are compared right after this without a wait of
  // their own, so they must have been answered by then.
  ASSERT_TRUE(advancing([&] { return !answer_of("bad").empty(); })) << state_word();
  EXPECT_EQ(answer_of("d1"), R"({"type":"reject","id":"d1","code":"conflict","current_sha256":")" +
                                 sha256_of("local edit") + "\"}");
  EXPECT_EQ(answer_of("m1"), R"({"type":"ack","id":"m1"})");
  EXPECT_EQ(answer_of("d2"), R"({"type":"reject","id":"d2","code":"conflict","current_sha256":"dir"})");
  EXPECT_EQ(answer_of("bad"), R"({"type":"reject","id":"bad","code":"path_invalid"})");
  EXPECT_EQ(read_file(local_ / "edited.txt"), "local edit");
  EXPECT_TRUE(fs::exists(local_ / "full/keep.txt"));
  // The kept file is pushed as this computer's own.
  ASSERT_TRUE(advancing([&] { return read_file(cloud_ / "edited.txt") == "local edit"; })) << state_word();
  bool noticed = false;
  ASSERT_TRUE(advancing([&] {
    for (const auto& e : drain_events()) {
      if (auto* n = std::get_if<SyncEvent::Notice>(&e.variant)) {
        noticed = n->code == "cloud_deleted_kept_local" && n->paths == std::vector<std::string>{"edited.txt"} && n->count == 1;
      }
    }
    return noticed;
  }));
}

TEST_F(LiveTaskTest, ChangeWithoutIdGetsNoAnswerAndReconnects) {
  RunnerScript s = live_script();
  // Apart from the missing id this is a valid put of an empty file. Without an id neither an ack
  // nor a reject could name it, so the session is given up, and the file must not appear.
  s.extra_frames = {R"({"type":"change","op":"put","path":"a.txt","kind":"file","sha256":"","size":0})"};
  runner_.script(s);
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  EXPECT_GE(runner_.connections(), 2);
  EXPECT_FALSE(fs::exists(local_ / "a.txt"));
}

TEST_F(LiveTaskTest, LocalRenameGoesAsOneMoveAndDeletesWaitForASecondScan) {
  write_file(local_ / "a.txt", "content of a");
  write_file(local_ / "gone.txt", "to be deleted");
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  ASSERT_EQ(read_file(cloud_ / "a.txt"), "content of a");

  // On disk this is one name gone and another come. The helper has to pair the two by content, so
  // that the runner gets a single move and the bytes are not sent again.
  fs::rename(local_ / "a.txt", local_ / "b.txt");
  ASSERT_TRUE(advancing([&] { return fs::exists(cloud_ / "b.txt"); }, 100ms)) << state_word();
  EXPECT_FALSE(fs::exists(cloud_ / "a.txt"));
  auto frames = runner_.frames().at(0);
  auto moves = frames_with(frames, {"\"op\":\"move\""});
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_NE(moves[0].find(R"("path":"b.txt","from":"a.txt")"), std::string::npos) << moves[0];
  EXPECT_TRUE(frames_with(frames, {"\"op\":\"put\"", "b.txt"}).empty());

  fs::remove(local_ / "gone.txt");
  ASSERT_TRUE(advancing([&] { return !fs::exists(cloud_ / "gone.txt"); }, 100ms)) << state_word();
  // Exactly one delete: the scans after the one that confirmed it must not send it again while its
  // answer is on the way.
  EXPECT_EQ(frames_with(runner_.frames().at(0), {"\"op\":\"delete\"", "gone.txt"}).size(), 1u);
}

}  // namespace
}  // namespace sync_live

namespace sync_live {
namespace {

TEST_F(LiveTaskTest, AtMostEightChangesInFlightAndFlushWaitsForSettling) {
  // Twelve files are four more than may be in flight. As the script holds all pushes, none is
  // answered and no place becomes free, so the count stays at eight.
  for (int i = 0; i < 12; ++i) write_file(local_ / fmt::format("f{:02}.txt", i), std::to_string(i));
  RunnerScript s = live_script();
  s.hold_pushes = true;
  runner_.script(s);
  runner_.start();
  start();
  auto changes = [&] {
    auto all = runner_.frames();
    return all.empty() ? 0u : frames_with(all.at(0), {"\"type\":\"change\""}).size();
  };
  ASSERT_TRUE(advancing([&] { return changes() == 8; })) << state_word();
  // A flush during the session is answered once the folder settles, here: when the session
  // ends, with false.
  auto flushed = std::make_shared<std::optional<bool>>();
  auto m = std::make_shared<std::mutex>();
  rt::spawn([](std::shared_ptr<FolderShared> shared, std::shared_ptr<std::optional<bool>> out,
               std::shared_ptr<std::mutex> m) -> boost::asio::awaitable<void> {
    // The hour lies beyond the twenty manual minutes a wait here may use, so the false expected
    // below comes from the session's end and not from the flush timing out.
    auto flushing = shared->flush(std::chrono::hours(1));
    bool r = co_await std::move(flushing);
    std::lock_guard lock(*m);
    *out = r;
  }(shared_, flushed, m));
  // Two seconds of manual time in which a ninth change would have the chance to go out, and in
  // which the flush must stay unanswered.
  for (int i = 0; i < 20; ++i) clock_->advance(100ms);
  EXPECT_EQ(changes(), 8u);
  {
    std::lock_guard lock(*m);
    EXPECT_FALSE(flushed->has_value());
  }
  // An error with an unknown code ends the session. The folder never settled, so the waiting flush
  // is answered with false.
  runner_.inject(R"({"type":"error","code":"unknown"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(*m);
    return flushed->has_value();
  }));
  std::lock_guard lock(*m);
  EXPECT_EQ(**flushed, false);
}

TEST_F(LiveTaskTest, PushesGoInWindowsOfTwoHundred) {
  // 205 new files; the runner (played here) answers one change at a time, whenever the helper
  // has nothing more to send. The 201st change may only come once all 200 before it are answered.
  for (int i = 0; i < 205; ++i) write_file(local_ / fmt::format("f{:03}.txt", i), "");
  {
    auto locked = store_->lock();
    // With a stored cursor the task resumes, which spares this hand-played runner the exchange of
    // manifests.
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  start();
  // The test takes the connection itself and `runner_` is never started, because the order of the
  // answers has to be controlled one by one.
  auto peer = server_.next_ws();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next());  // ticket
  ASSERT_TRUE(peer->next());  // hello
  peer->send_text(kLiveWelcome);
  peer->send_text(R"({"type":"caught_up","cursor":"100"})");
  std::deque<std::string> unanswered;
  std::size_t sent = 0, answered = 0, most_in_flight = 0;
  std::optional<std::size_t> answered_before_201;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (answered < 205 && std::chrono::steady_clock::now() < until) {
    // Five milliseconds without a message count as "the helper has nothing more to send". An
    // answer is given only then, so the helper always fills its places first; the 205 answers take
    // about a second at the least.
    auto m = peer->next(5ms);
    if (!m) {
      if (!unanswered.empty()) {
        peer->send_text(R"({"type":"ack","id":")" + unanswered.front() + "\"}");
        unanswered.pop_front();
        ++answered;
      } else {
        // Nothing is open and nothing comes, so the helper is waiting for time to pass. The clock
        // moves only in this case, which keeps the idle limit away from the rest of the exchange.
        clock_->advance(50ms);
      }
      continue;
    }
    ASSERT_NE(m->kind, testing_support::FakeWsPeer::Message::Closed) << m->data;
    auto v = json::parse(m->data);
    // File bytes and other frames are passed over; only the offered changes are counted.
    if (m->kind != testing_support::FakeWsPeer::Message::Text || !v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string() || type->as_string() != "change") continue;
    // Noted at the moment the 201st change arrives. The expected 200 means that the first window
    // was answered in full; had the next window begun while its last ones were open, the number
    // would be lower, 193 for instance.
    if (++sent == 201) answered_before_201 = answered;
    unanswered.push_back(v->find("id")->as_string());
    most_in_flight = std::max(most_in_flight, unanswered.size());
  }
  EXPECT_EQ(answered, 205u);
  EXPECT_EQ(sent, 205u);
  EXPECT_EQ(most_in_flight, 8u);
  EXPECT_EQ(answered_before_201, 200u);
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
}

TEST_F(LiveTaskTest, FileOverTheDefaultLimitIsNotPushed) {
  testing_support::LogCapture logs("info");
  write_file(local_ / "small.txt", "small");
  {
    std::ofstream(local_ / "big.bin");
    // The limit is 100 MiB, 104,857,600 bytes, and it applies because the welcome names no
    // "max_file_bytes" of its own. Growing the empty file by resize avoids writing that much to
    // disk.
    fs::resize_file(local_ / "big.bin", 104'857'601);  // sparse: one byte over the limit
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced() && fs::exists(cloud_ / "small.txt"); })) << state_word();
  EXPECT_FALSE(fs::exists(cloud_ / "big.bin"));
  // At least once and not exactly once, since more than one scan may meet the file.
  EXPECT_GE(logs.count("file too large, not pushed"), 1u);
  EXPECT_TRUE(frames_with(runner_.frames().at(0), {"big.bin"}).empty());
}

TEST_F(LiveTaskTest, CursorExpiredComparesManifestsOnTheSameLink) {
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("55")));
  }
  write_file(local_ / "here.txt", "here");
  RunnerScript s = live_script();
  s.caught_up = false;
  // The runner no longer knows cursor 55. The helper has to fall back to comparing manifests
  // without dropping the connection, so the test expects one manifest and still a single
  // connection.
  s.extra_frames = {R"({"type":"error","code":"cursor_expired"})"};
  runner_.script(s);
  runner_.start();
  start();
  // The resumed scan may push the file before the error comes; either way the manifests follow.
  auto manifests = [&] {
    auto all = runner_.frames();
    return all.empty() ? 0u : frames_with(all.at(0), {"\"type\":\"manifest\""}).size();
  };
  ASSERT_TRUE(advancing([&] { return fs::exists(cloud_ / "here.txt") && manifests() > 0; })) << state_word();
  ASSERT_EQ(runner_.connections(), 1);
  auto frames = runner_.frames().at(0);
  EXPECT_NE(frames.at(1).find("\"cursor\":\"55\""), std::string::npos);
  EXPECT_EQ(frames_with(frames, {"\"type\":\"manifest\""}).size(), 1u);
}

TEST_F(LiveTaskTest, NewDirectoriesAreWatchedWithEverythingBelow) {
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  // Both folders and the file are made in one go, so deep.txt may exist before a watch on d/e
  // does. It is found only if a new folder is also searched when it is added; later.txt then needs
  // the watch itself.
  fs::create_directories(local_ / "d/e");
  write_file(local_ / "d/e/deep.txt", "deep");
  ASSERT_TRUE(advancing([&] { return fs::exists(cloud_ / "d/e/deep.txt"); }, 100ms)) << state_word();
  write_file(local_ / "d/e/later.txt", "later");
  // The cloud copy may exist a moment before its bytes are in: wait for the content itself.
  EXPECT_TRUE(advancing([&] { return read_file(cloud_ / "d/e/later.txt") == "later"; }, 100ms)) << state_word();
}

TEST_F(LiveTaskTest, EditsOnBothSidesSurviveCutLinks) {
  testing_support::CutLinkEdits scenario(local_.path(), cloud_.path());
  // Both sides and the helper's stored base start from this same state. What differs later is
  // therefore an edit, and the base tells on which side it was made.
  auto agreed = scenario.write_agreed();
  runner_.set_base(agreed);
  {
    auto locked = store_->lock();
    sync_engine::SyncBase b(agreed.begin(), agreed.end());
    ASSERT_TRUE(write_base(*locked, "sf_1", b));
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  scenario.edit_local();
  scenario.edit_cloud();
  for (auto& s : scenario.cut_sessions(live_script())) runner_.script(std::move(s));
  // Whole sessions after the cut ones, enough for the reconnects that settling the conflicts may
  // take.
  for (int i = 0; i < 8; ++i) runner_.script(live_script());
  runner_.start();
  start();
  // A change the runner refused is settled by comparing again at its next "caught_up", which
  // this runner says once per session unless asked.
  int polls = 0;
  ASSERT_TRUE(advancing([&] {
    // One request in twenty polls, every 2 s of manual time at the step of 100 ms. Asking on each
    // poll would start a new comparison before the last one had been worked off.
    if (++polls % 20 == 0) runner_.announce();
    return scenario.missing().empty() && synced();
  }, 100ms))
      << state_word() << scenario.missing();
  EXPECT_GE(runner_.connections(), 3);
  EXPECT_EQ(file_contents(local_.path()), file_contents(cloud_.path()));
}

TEST(LiveLocalChanges, ScanResultsAgainstTheBase) {
  TempDir dir;
  const fs::path root = dir.path();
  // b.txt and c.txt hold what the base has for the missing a.txt, so either could be its new name.
  write_file(root / "b.txt", "moved content");
  write_file(root / "c.txt", "moved content");
  write_file(root / "big.txt", "12345678901234");
  write_file(root / "edge.txt", "1234567890123");
  sync_engine::SyncBase base = {{"a.txt", sha256_of("moved content")},
                                {"d", "dir"},
                                {"d/x", sha256_of("x")},
                                {"d/sub/y", sha256_of("y")}};
  ScanInput in;
  in.root = root;
  in.base = base;
  // Only "d" is named, not the files under it. Their deletes have to come from the base's entries
  // below that folder.
  in.paths = PathSet{"a.txt", "b.txt", "c.txt", "big.txt", "edge.txt", "d"};
  // Thirteen bytes is the length of edge.txt, while big.txt has fourteen: the limit itself is
  // still allowed.
  in.max_file_bytes = 13;
  testing_support::LogCapture logs("info");
  auto r = local_changes(in);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& c : r->changes) {
    // Written as kind:path<from:base, where the expected list shows 0 for a put, 1 for a delete
    // and 2 for a move. "new" stands for an empty base hash.
    got.push_back(fmt::format("{}:{}<{}:{}", static_cast<int>(c.kind), c.path, c.from.value_or(""),
                              c.base_sha256 == "dir" ? "dir" : c.base_sha256.empty() ? "new" : "old"));
  }
  // One move (the first new file of that content), the other a put; the too-large file left
  // out, the one at the limit a put; deletes deepest first, the base's own "d" entry last.
  EXPECT_EQ(got, (std::vector<std::string>{"2:b.txt<a.txt:old", "0:c.txt<:new", "0:edge.txt<:new", "1:d/sub/y<:old",
                                           "1:d/x<:old", "1:d<:dir"}));
  EXPECT_EQ(logs.count("file too large, not pushed"), 1u);

  // Without its own entry the folder is known only through the files below it. Its delete is still
  // expected, last and with "dir" as the base, after d/sub/y and d/x.
  in.base.erase("d");
  in.paths = PathSet{"d"};
  auto gone = local_changes(in);
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->changes.size(), 3u);
  EXPECT_EQ(gone->changes.back().path, "d");
  EXPECT_EQ(gone->changes.back().base_sha256, "dir");
}

TEST(LiveLocalChanges, AMalformedIgnoreLineKeepsTheOthers) {
  TempDir dir;
  const fs::path root = dir.path();
  // The first line opens a bracket it never closes and the last ends in a lone backslash; the
  // three between must still work. notes/keep.md stays out despite its "!" line, because the
  // folder above it is excluded, as in git.
  write_file(root / ".gitignore", "[unclosed\nprivate.txt\nnotes/\n!notes/keep.md\ntrailing\\");
  write_file(root / "sub/.gitignore", "local.env\n[");
  PathFilter filter = PathFilter::with_version(root, {}, 2);
  PathSet included;
  for (const char* f : {"private.txt", "notes/a.md", "notes/keep.md", "sub/local.env", "sub/code.c", "code.c"}) {
    if (filter.included(f, false)) included.insert(f);
  }
  // local.env is kept out by the rule in sub's own file, which is followed by a malformed line
  // there; code.c passes in both places.
  EXPECT_EQ(included, (PathSet{"sub/code.c", "code.c"}));
}

TEST(LiveLocalChanges, AnIgnoreFileThatIsAFifoIsPassedOverWithoutWaiting) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / ".gitignore", "private.txt\n");
  fs::create_directories(root / "sub");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. If the
  // filter tried that, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((root / "sub/.gitignore").c_str(), 0600), 0);
  PathFilter filter = PathFilter::with_version(root, {}, 2);
  EXPECT_TRUE(filter.included("sub/code.c", false));
  // The rule comes from the root's file and reaches into sub, so passing over sub's unreadable one
  // does not lose the rules above it.
  EXPECT_FALSE(filter.included("sub/private.txt", false));
}

}  // namespace
}  // namespace sync_live

namespace sync_live {
namespace {

TEST_F(LiveTaskTest, IncomingPutsAndTheirAnswers) {
  write_file(local_ / "kept.txt", "edited here");
  {
    auto locked = store_->lock();
    ASSERT_TRUE(write_base(*locked, "sf_1", {{"kept.txt", sha256_of("agreed")}}));
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("200")));
  }
  runner_.set_base({{"kept.txt", sha256_of("agreed")}});
  write_file(cloud_ / "kept.txt", "agreed");
  RunnerScript s = live_script();
  // A limit of 1000 bytes from the runner takes the place of the default, which lets t1 be refused
  // with an offer of only 2000.
  s.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move"],"max_file_bytes":1000})";
  s.send_changes = false;
  s.caught_up = false;
  auto put = [](std::string id, std::string path, std::string extra) {
    return R"({"type":"change","id":")" + id + R"(","op":"put","path":")" + path + R"(",)" + extra + "}";
  };
  // e1 needs no hash because it is empty, while e2 is empty but gives a hash that does not fit. c1
  // gets the wrong bytes, k1 meets a local edit, d1 is a plain new folder, t1 is over the limit
  // and u1 is neither a file nor a folder. The closing "caught_up" names 300, which may not be
  // committed.
  s.extra_frames = {
      put("e1", "empty.txt", R"("kind":"file","size":0)"),
      put("e2", "zero.txt", R"("kind":"file","size":0,"sha256":")" + std::string(64, '0') + "\""),
      put("c1", "x.txt", R"("kind":"file","size":3,"sha256":")" + sha256_of("abc") + R"(","cursor":"300")"),
      put("k1", "kept.txt", R"("kind":"file","size":6,"sha256":")" + sha256_of("agreed") + "\""),
      put("d1", "newdir", R"("kind":"dir")"),
      put("t1", "big.bin", R"("kind":"file","size":2000,"sha256":")" + sha256_of("x") + "\""),
      put("u1", "odd", R"("kind":"symlink")"),
      R"({"type":"caught_up","cursor":"300"})",
  };
  // "abd" has the offered size but not the offered hash of "abc", so the mismatch shows only when
  // the bytes are checked.
  s.data_for["c1"] = {testing_support::data_frame("c1", 0, "abd")};
  runner_.script(s);
  runner_.start();
  start();
  struct Case {
    const char* id;
    std::string answer;
  } cases[] = {
      {"e1", R"({"type":"ack","id":"e1"})"},
      {"e2", R"({"type":"reject","id":"e2","code":"checksum"})"},
      {"c1", R"({"type":"reject","id":"c1","code":"checksum"})"},
      {"k1", R"({"type":"reject","id":"k1","code":"conflict","current_sha256":")" + sha256_of("edited here") + "\"}"},
      {"d1", R"({"type":"ack","id":"d1"})"},
      {"t1", R"({"type":"reject","id":"t1","code":"too_large"})"},
      {"u1", R"({"type":"reject","id":"u1","code":"filtered"})"},
  };
  // u1 is the last change offered, but c1 waits for its bytes and may be answered after it, so
  // both are awaited.
  ASSERT_TRUE(advancing([&] { return !answer_of("u1").empty() && !answer_of("c1").empty(); })) << state_word();
  for (const auto& c : cases) EXPECT_EQ(answer_of(c.id), c.answer) << c.id;
  EXPECT_TRUE(fs::exists(local_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(local_ / "empty.txt"), 0u);
  EXPECT_FALSE(fs::exists(local_ / "zero.txt"));
  EXPECT_FALSE(fs::exists(local_ / "x.txt"));
  EXPECT_TRUE(fs::is_directory(local_ / "newdir"));
  EXPECT_EQ(read_file(local_ / "kept.txt"), "edited here");
  for (auto it = fs::recursive_directory_iterator(local_.path()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".zv-sync-tmp-")) << it->path();
  }
  // The task has to be over before the store is read; otherwise the check below could run ahead of
  // a late write of the cursor.
  stop();
  // The change refused for its bytes holds the cursor back, caught up or not.
  auto locked = store_->lock();
  EXPECT_EQ(read_cursor(*locked, "sf_1"), 200u);
  // The acknowledged empty file is in the base under the hash of zero bytes, even though its offer
  // carried no hash.
  EXPECT_EQ(read_base(*locked, "sf_1").at("empty.txt"), sha256_of(""));
}

TEST_F(LiveTaskTest, AnEditMadeWhileTheCloudVersionComesIsKept) {
  const std::string agreed(100'000, 'a'), cloud(150'000, 'c'), edit = "edited while the cloud version came";
  write_file(local_ / "x.txt", agreed);
  write_file(cloud_ / "x.txt", cloud);
  runner_.set_base({{"x.txt", sha256_of(agreed)}});
  {
    auto locked = store_->lock();
    ASSERT_TRUE(write_base(*locked, "sf_1", {{"x.txt", sha256_of(agreed)}}));
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  RunnerScript s = live_script();
  s.chunk = 16'384;
  // The edit is made when the helper asks for the bytes: it has accepted the change by then but
  // holds none of the content. The 150,000 bytes take ten chunks of 16,384, so the landing is
  // still some way off.
  s.at_need = [&] { write_file(local_ / "x.txt", edit); };
  runner_.script(s);
  for (int i = 0; i < 4; ++i) runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return !answer_of("r1").empty(); })) << state_word();
  // The answer carries the hash of the edit, not that of the agreed version, so the file was
  // looked at again after the bytes had come.
  EXPECT_EQ(answer_of("r1"), R"({"type":"reject","id":"r1","code":"conflict","current_sha256":")" + sha256_of(edit) + "\"}");
  EXPECT_EQ(read_file(local_ / "x.txt"), edit);
  // The refused change is compared again at the runner's next "caught_up": both versions end
  // up on both sides, one of them as a conflict copy.
  int polls = 0;
  ASSERT_TRUE(advancing([&] {
    if (++polls % 20 == 0) runner_.announce();
    auto here = file_contents(local_.path()), there = file_contents(cloud_.path());
    return synced() && here.contains(edit) && here.contains(cloud) && there.contains(edit) && there.contains(cloud);
  })) << state_word();
}

// An editor's save that lands between the last check of the file and its replacement (or its
// deletion) is kept: the cloud version takes the name and the save goes beside it as a local
// conflict copy that goes up with its record; a delete leaves the save where it is.
class LiveSaveRace : public LiveTaskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveSaveRace, ASaveJustBeforeTheSwapIsKept) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const bool del = GetParam();
  const std::string agreed = "agreed", cloud = "the cloud version", mine = "saved by the editor at the last moment";
  write_file(local_ / "x.txt", agreed);
  if (!del) write_file(cloud_ / "x.txt", cloud);
  runner_.set_base({{"x.txt", sha256_of(agreed)}});
  {
    auto locked = store_->lock();
    ASSERT_TRUE(write_base(*locked, "sf_1", {{"x.txt", sha256_of(agreed)}}));
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  sync_engine::ReplaceHooks hooks;
  hooks.before = [&](int dir, const std::string& name) {
    // The hook runs for other names as well, such as the conflict copy. Saving there too would
    // disturb the result under test.
    if (name == "x.txt") {
      EXPECT_TRUE(testing_support::editor_save_at(dir, name, mine));
    }
  };
  // The hooks are set for the whole process and refer to locals of this test, so they have to be
  // cleared before it returns. That is done below as soon as r1 is answered.
  sync_engine::set_replace_hooks(&hooks);
  RunnerScript s = live_script();
  if (del) {
    s.send_changes = false;
    s.extra_frames = {R"({"type":"change","id":"r1","op":"delete","path":"x.txt","base_sha256":")" + sha256_of(agreed) +
                      R"(","cursor":"101"})"};
  }
  runner_.script(s);
  for (int i = 0; i < 4; ++i) runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return !answer_of("r1").empty(); })) << state_word();
  sync_engine::set_replace_hooks(nullptr);
  // The name follows from the manual clock's start and the time zone set above. The clock may move
  // on by less than a minute before the copy is made, or the name would differ.
  const std::string copy = "x（本地冲突副本 2025-03-04 09.05）.txt";
  if (del) {
    // A delete has nothing to put in the file's place, so the save stays under its own name and
    // the runner learns its hash by the refusal.
    EXPECT_EQ(answer_of("r1"), R"({"type":"reject","id":"r1","code":"conflict","current_sha256":")" + sha256_of(mine) + "\"}");
    EXPECT_EQ(read_file(local_ / "x.txt"), mine);
    return;
  }
  // Acknowledged, because the cloud's version did land. The save is not lost by that: it stands
  // beside it and travels as a change of its own.
  EXPECT_EQ(answer_of("r1"), R"({"type":"ack","id":"r1"})");
  EXPECT_EQ(read_file(local_ / "x.txt"), cloud);
  EXPECT_EQ(read_file(local_ / copy), mine);
  ASSERT_TRUE(advancing([&] { return fs::exists(cloud_ / copy) && !remote_->conflicts().empty(); })) << state_word();
  EXPECT_EQ(read_file(cloud_ / copy), mine);
  EXPECT_EQ(remote_->conflicts().back().copy_side, "local");
  EXPECT_EQ(remote_->conflicts().back().copy_path, copy);
}

INSTANTIATE_TEST_SUITE_P(Ops, LiveSaveRace, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Delete" : "Put"); });

TEST_F(LiveTaskTest, ATransferReplacedUnderItsIdLeavesNoTemporaryFile) {
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  RunnerScript s = live_script();
  s.send_changes = false;
  s.caught_up = false;
  const std::string change = R"({"type":"change","id":"t1","op":"put","path":"a.txt","kind":"file","size":5,"sha256":")" +
                             sha256_of("hello") + "\"}";
  // The same offer twice under one id: the second takes the place of the first, whose temporary
  // file has to go with it.
  s.extra_frames = {change, change};
  s.data_for["t1"] = {};  // the bytes never come: both transfers stay open
  runner_.script(s);
  runner_.start();
  start();
  auto temps = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(local_.path())) n += e.path().filename().string().starts_with(".zv-sync-tmp-");
    return n;
  };
  ASSERT_TRUE(advancing([&] {
    auto all = runner_.frames();
    return !all.empty() && frames_with(all[0], {R"("type":"need")", R"("id":"t1")"}).size() == 2;
  })) << state_word();
  // Two "need" frames mean that two transfers were opened, so a single temporary file proves that
  // the first was cleared away. Stopping the task removes the other.
  EXPECT_EQ(temps(), 1u);
  stop();
  EXPECT_EQ(temps(), 0u);
}

TEST_F(LiveTaskTest, FlushBetweenSessionsAndAPauseFromTheServer) {
  remote_->refusals = {refused("NETWORK")};
  remote_->paused = true;
  runner_.script(live_script());
  runner_.start();
  start();
  // A sleeper on the manual clock shows that the task has reached its back-off. Nothing moves the
  // clock until the flush is answered, so no session can begin in between.
  ASSERT_TRUE(eventually([&] { return state_word() == "offline/reconnecting" && clock_->sleepers() > 0; }));
  // -1 means no answer yet, 0 is false and 1 is true.
  auto flushed = std::make_shared<std::atomic<int>>(-1);
  rt::spawn([](std::shared_ptr<FolderShared> shared, std::shared_ptr<std::atomic<int>> out) -> boost::asio::awaitable<void> {
    auto flushing = shared->flush(std::chrono::hours(1));
    *out = co_await std::move(flushing) ? 1 : 0;
  }(shared_, flushed));
  ASSERT_TRUE(eventually([&] { return flushed->load() == 0; }));  // no session: answered false at once
  // The cursor report of the settled folder learns that the server holds it paused.
  ASSERT_TRUE(advancing([&] { return result().has_value(); })) << state_word();
  started_ = false;
  EXPECT_EQ(result()->end, FolderEnd::Paused);
  EXPECT_EQ(state_word(), "paused/user");
  // One report is enough: its reply ends the task as paused, and no second one may follow.
  EXPECT_EQ(remote_->cursors().size(), 1u);
}


// A runner that stops taking a push, the connection left open: the send gives way after the
// idle time-out, the channel is reconnected, and an edit made after that goes out.
TEST_F(LiveTaskTest, ARunnerThatStopsTakingAPushIsReconnectedAndLaterEditsGoOut) {
  testing_support::LogCapture logs("info");
  const std::string big = testing_support::patterned(24 * 1024 * 1024);
  write_file(local_ / "big.bin", big);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto s = live_script();
  // The runner takes 1 MiB of the 24 and then stops reading, so the helper is left with a send
  // that cannot finish.
  s.stall_push_after = 1024 * 1024;
  s.at_stall = [stalled] { stalled->store(true); };
  runner_.script(s);
  for (int i = 0; i < 3; ++i) runner_.script(live_script());
  runner_.start();
  start();
  // Steps of 1 ms use up little manual time while the megabyte is moving, so the idle limit is not
  // reached before the stall itself.
  ASSERT_TRUE(advancing([&] { return stalled->load(); }, 1ms));
  // Two minutes of manual time end the stuck send; nothing else would.
  ASSERT_TRUE(advancing([&] { return runner_.connections() >= 2; })) << state_word();
  EXPECT_EQ(logs.count("live: channel idle, reconnecting"), 1u);
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  write_file(local_ / "later.txt", "after the reconnect");
  ASSERT_TRUE(advancing([&] { return fs::exists(cloud_ / "later.txt") && synced(); })) << state_word();
  EXPECT_EQ(read_file(cloud_ / "later.txt"), "after the reconnect");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 24 MiB.
  EXPECT_TRUE(read_file(cloud_ / "big.bin") == big);
}

// The descriptors of this process that hold a file without a name in the helper's own folder:
// the copies that pushes of large files are sent from.
std::vector<int> snapshot_copies() {
  std::vector<int> fds;
  // The link targets under /proc are resolved paths, so the root has to be resolved too. The slash
  // at its end keeps a sibling folder with a longer name from matching.
  const std::string root = fs::canonical(*private_dir::root()).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // Linux adds " (deleted)" to the target of a descriptor whose file has no name left. Links
    // that cannot be read, for instance of a descriptor closed meanwhile, are skipped through
    // `ec`.
    if (!ec && target.starts_with(root) && target.ends_with(" (deleted)")) fds.push_back(std::stoi(e.path().filename()));
  }
  return fds;
}

// A push whose frozen copy comes up short or fails to read between its offer and the runner's
// "need": the runner hears of it at once, by the session's close, instead of waiting out its
// idle time for bytes that never come; the next session offers the file again, and an edit
// made after that goes out too.
class LiveSpoiledSnapshot : public LiveTaskTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LiveSpoiledSnapshot, EndsTheSessionAtOnceAndTheFileGoesAgain) {
  testing_support::LogCapture logs("info");
  // Above the memory limit, so the push is sent from a copy.
  const std::string big = testing_support::patterned(9 * 1024 * 1024);
  write_file(local_ / "big.bin", big);
  auto spoiled = std::make_shared<std::atomic<int>>(-1);
  auto s = live_script();
  // Runs between the offer and the "need", when the copy exists but none of it has been sent. What
  // it needs is captured by value, since the runner calls it outside the test's own body.
  s.at_offer = [spoiled, how = GetParam(), dir = local_.path()] {
    const std::vector<int> copies = snapshot_copies();
    for (int fd : copies) {
      if (how == "truncated") {
        // Cuts the 9 MiB copy down to 4 KiB, so reading ends long before the offered size.
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
      } else {
        // A folder in the copy's place: every read of it fails.
        const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        // dup3 puts the folder behind the same descriptor number, so the helper's own handle now
        // refers to something that read() refuses.
        ASSERT_EQ(::dup3(folder, fd, O_CLOEXEC), fd);
        ::close(folder);
      }
    }
    // Stored last, so the waiting test goes on only when the damage is done. The number must be 1:
    // with 0 nothing was spoiled, and the rest of the test would prove nothing.
    spoiled->store(static_cast<int>(copies.size()));
  };
  runner_.script(s);
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return spoiled->load() >= 0; }, 1ms));
  ASSERT_EQ(spoiled->load(), 1);
  // No time passes on the helper's clock: the close comes from the failed read alone.
  ASSERT_TRUE(eventually([&] { return !runner_.close_codes().empty(); })) << state_word();
  EXPECT_EQ(runner_.close_codes().front(), 1000);
  EXPECT_EQ(logs.count("live: pushed file could not be read, reconnecting"), 1u);
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  // One reconnect is enough: the second session takes a new copy of the untouched file and sends
  // it whole.
  EXPECT_EQ(runner_.connections(), 2);
  EXPECT_TRUE(read_file(cloud_ / "big.bin") == big);
  write_file(local_ / "later.txt", "after the failed read");
  ASSERT_TRUE(advancing([&] { return fs::exists(cloud_ / "later.txt") && synced(); })) << state_word();
  EXPECT_EQ(read_file(cloud_ / "later.txt"), "after the failed read");
}

INSTANTIATE_TEST_SUITE_P(Reads, LiveSpoiledSnapshot, ::testing::Values("truncated", "unreadable"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace sync_live

namespace sync_live {
namespace {

TEST(LiveSnapshot, MemoryUpToEightMebibytesThenACopyWithoutAName) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    bool in_memory;
  } cases[] = {{8'388'608, true}, {8'388'609, false}};
  for (const auto& c : cases) {
    const fs::path file = dir / ("f" + std::to_string(c.size));
    write_file(file, std::string(c.size, 'q'));
    auto snap = take_snapshot(file);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->in_memory(), c.in_memory) << c.size;
    EXPECT_EQ(snap->size(), c.size);
    EXPECT_EQ(snap->sha256(), sha256_of(std::string(c.size, 'q')));
    if (!c.in_memory) {
      // The copy is read through its descriptor alone: nothing put anywhere by name reaches it.
      write_file(file, "changed after the snapshot");
      // Room for one byte more than expected, so a copy that is too long shows up as a larger
      // count from pread instead of being cut to fit.
      std::string copied(c.size + 1, '\0');
      const ssize_t n = ::pread(snap->copy_fd(), copied.data(), copied.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(c.size));
      copied.resize(c.size);
      EXPECT_EQ(sha256_of(copied), snap->sha256());  // the pushed content is the frozen one
      struct ::stat st {};
      ASSERT_EQ(::fstat(snap->copy_fd(), &st), 0);
      // No links: the content exists only as long as the descriptor, and nothing is left on disk
      // once that closes, even if the process is killed.
      EXPECT_EQ(st.st_nlink, 0u);
    }
  }
  // Nothing but a regular file gives a snapshot, and nothing waits: a FIFO without a writer
  // would hold the folder's sync for good.
  fs::create_symlink(dir / "f8388608", dir / "link");
  // Nobody opens the other end, so a plain open for reading would block here for good.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  for (const char* name : {"link", "missing", "fifo", "folder"}) EXPECT_FALSE(take_snapshot(dir / name)) << name;
}

// The watcher's paths wait as one set: each file once, one wake per batch, and past the bound
// one rescan of the whole folder instead of more paths.
TEST(PendingPathsTest, ABurstCostsEachFileOnceAndAFloodOneRescan) {
  PendingPaths pending(3);
  // true means that the set was empty and the reader has to be woken. Further paths return false
  // until take() empties it, as the reader already has a wake to come.
  EXPECT_TRUE(pending.add("/r/a"));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(pending.add(i % 2 ? "/r/a" : "/r/b"));
  EXPECT_EQ(pending.take(), (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_TRUE(pending.take().empty());

  EXPECT_TRUE(pending.add("/r/1"));
  // With a bound of three, "/r/4" is one too many. The paths gathered so far give way to a single
  // rescan mark, and "/r/5" adds nothing to it.
  for (const char* p : {"/r/2", "/r/3", "/r/4", "/r/5"}) EXPECT_FALSE(pending.add(p));
  EXPECT_EQ(pending.take(), std::vector<std::string>{kRescanAll});
  EXPECT_TRUE(pending.add("/r/after"));
  EXPECT_EQ(pending.take(), std::vector<std::string>{"/r/after"});

  // The mark can also be added directly and then swallows what follows, since a rescan covers
  // "/r/x" as well.
  EXPECT_TRUE(pending.add(kRescanAll));  // the watcher lost events
  EXPECT_FALSE(pending.add("/r/x"));
  EXPECT_EQ(pending.take(), std::vector<std::string>{kRescanAll});

  // Long paths reach the bound of bytes first.
  PendingPaths by_bytes(100, 10);
  EXPECT_TRUE(by_bytes.add("/r/abcd"));
  // "/r/abcd" is 7 bytes, under the bound of 10, and the repeat costs nothing. "/r/efgh" would
  // bring it to 14, so the set turns into a rescan with only two paths.
  EXPECT_FALSE(by_bytes.add("/r/abcd"));
  EXPECT_FALSE(by_bytes.add("/r/efgh"));
  EXPECT_EQ(by_bytes.take(), std::vector<std::string>{kRescanAll});
}

}  // namespace
}  // namespace sync_live

namespace sync_live {
namespace {

// A store that an earlier version left, with the base as one object: the task reads it, finds
// nothing to send, and stores it as rows from then on, the next edit beside what it kept.
TEST_F(LiveTaskTest, ABaseInTheEarlierFormResumesWithTheSameBase) {
  std::map<std::string, std::string> agreed;
  json::Object stored;
  for (const char* name : {"a.txt", "d/b.txt", "d/e/c.txt"}) {
    write_file(local_ / name, std::string("agreed ") + name);
    write_file(cloud_ / name, std::string("agreed ") + name);
    agreed.emplace(name, sha256_of(std::string("agreed ") + name));
    stored.push_back(name, agreed.at(name));
  }
  runner_.set_base(agreed);
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(key_base("sf_1"), json::Value(std::move(stored))));
    ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
  }
  runner_.script(live_script());
  runner_.start();
  start();
  ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
  // Both folders match the stored base, so even one change frame would mean that the earlier form
  // was misread as empty or different.
  EXPECT_TRUE(frames_with(runner_.frames().at(0), {"\"type\":\"change\""}).empty());
  {
    auto locked = store_->lock();
    // Checked before any edit is made: the start alone has to move the base over, leaving the
    // single object gone and three rows in its place.
    EXPECT_EQ(locked->get<json::Value>(key_base("sf_1")).value(), std::nullopt);
    EXPECT_EQ(locked->base_entries("sf_1").value().size(), 3u);
  }
  write_file(local_ / "d/b.txt", "edited");
  ASSERT_TRUE(advancing([&] {
    auto locked = store_->lock();
    return read_file(cloud_ / "d/b.txt") == "edited" && read_base(*locked, "sf_1").at("d/b.txt") == sha256_of("edited");
  })) << state_word();
  auto locked = store_->lock();
  auto base = read_base(*locked, "sf_1");
  EXPECT_EQ(base.size(), 3u);
  EXPECT_EQ(base.at("a.txt"), agreed.at("a.txt"));
  EXPECT_EQ(base.at("d/e/c.txt"), agreed.at("d/e/c.txt"));
}

// What a saved edit writes to the state file does not grow with the folder: the same few bytes
// with 100 files in the base as with 5,000.
TEST_F(LiveTaskTest, AnEditWritesTheSameBytesInAFolderOfAnySize) {
  TempDir state;
  const auto file = state / "state.db";
  // Replaced before the first start(), which hands this store to the task. It has to be a real
  // file, because the triggers are set and read through a second connection.
  store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::open(file)));
  auto sql = [&](const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // Each row stored in either table adds the length of its key and value to `written`. Summing
  // that table therefore measures what the helper stores, whatever statements it uses.
  sql("CREATE TABLE written(bytes INTEGER NOT NULL);"
      "CREATE TRIGGER kv_in AFTER INSERT ON kv BEGIN INSERT INTO written VALUES(length(NEW.key)+length(NEW.value)); END;"
      "CREATE TRIGGER kv_up AFTER UPDATE ON kv BEGIN INSERT INTO written VALUES(length(NEW.key)+length(NEW.value)); END;"
      "CREATE TRIGGER base_in AFTER INSERT ON sync_base_entry "
      "BEGIN INSERT INTO written VALUES(length(NEW.path)+length(NEW.content)); END;"
      "CREATE TRIGGER base_up AFTER UPDATE ON sync_base_entry "
      "BEGIN INSERT INTO written VALUES(length(NEW.path)+length(NEW.content)); END;");
  auto written = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT coalesce(sum(bytes),0) FROM written", -1, &st, nullptr);
    sqlite3_step(st);
    const std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  };

  write_file(local_ / "hot.txt", "v0");
  write_file(cloud_ / "hot.txt", "v0");
  sync_engine::SyncBase base{{"hot.txt", sha256_of("v0")}};
  std::vector<std::int64_t> per_edit;
  int edits = 0;
  for (const int files : {100, 5000}) {
    // base also holds hot.txt, so size() - 1 is the number of the next file: the first round makes
    // 0 to 99, the second goes on from 100 up to 4,999. At 500 files to a folder that ends with
    // d9.
    for (int i = static_cast<int>(base.size()) - 1; i < files; ++i) {
      const std::string name = fmt::format("d{}/f{}.txt", i / 500, i);
      write_file(local_ / name, name);
      base.emplace(name, sha256_of(name));
    }
    // The first round left hot.txt at "v3" on both sides. The base written here must say so too,
    // or the second round would begin with a difference to settle.
    base.insert_or_assign("hot.txt", sha256_of(read_file(local_ / "hot.txt")));
    {
      auto locked = store_->lock();
      ASSERT_TRUE(write_base(*locked, "sf_1", base));
      ASSERT_TRUE(locked->put(key_cursor("sf_1"), std::string("100")));
    }
    runner_.script(live_script());
    if (files == 100) runner_.start();
    ended_ = std::make_shared<Ended>();
    cancel_ = rt::CancelToken();
    start();
    ASSERT_TRUE(advancing([&] { return synced(); })) << state_word();
    // Taken after the folder has settled, so that storing the base and starting the session are
    // not counted as part of the edits.
    const std::int64_t before = written();
    for (int n = 0; n < 3; ++n) {
      const std::string v = "v" + std::to_string(++edits);
      write_file(local_ / "hot.txt", v);
      ASSERT_TRUE(advancing([&] {
        auto locked = store_->lock();
        auto stored = locked->base_entries("sf_1");
        return stored && std::find(stored->begin(), stored->end(), std::pair<std::string, std::string>("hot.txt", sha256_of(v))) !=
                             stored->end();
      })) << files << " " << state_word();
    }
    // The mean of the three edits, in whole bytes.
    per_edit.push_back((written() - before) / 3);
    stop();
  }
  EXPECT_GT(per_edit[0], 0);
  // Writing the whole base for an edit would cost about fifty times as much with 5,000 files as
  // with 100. The factor of two leaves room for small differences and still catches that.
  EXPECT_LE(per_edit[1], per_edit[0] * 2) << per_edit[0] << " bytes an edit with 100 files, " << per_edit[1] << " with 5,000";
}

}  // namespace
}  // namespace sync_live
