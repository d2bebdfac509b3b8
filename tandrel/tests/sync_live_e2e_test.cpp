// Live sync and the one-shot runs through the real binary: the loopback fake server answers the
// folder calls and the fake cloud runner serves every file channel the helper opens.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "cut_link_edits.h"
#include "desktop_client.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeRunner;
using testing_support::FakeServer;
using testing_support::file_contents;
using testing_support::frames_with;
using testing_support::read_file;
using testing_support::Reply;
using testing_support::RunnerScript;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kLiveWelcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"]})";

std::string folder_row(const std::string& id, const std::string& project, const std::string& status = "active",
                       const std::string& extra = "") {
  return R"({"sync_folder_id":")" + id + R"(","device_id":"d1","project_id":")" + project + R"(","status":")" + status +
         R"(","user_excludes":[])" + extra + "}";
}

// The answer to a one-shot run that pushed one file.
constexpr const char* kPushedOne =
    R"({"result":{"result":{"path":"tier_a","up_to_date":false,"files_pushed":1,"files_pulled":0,"conflicts":0,"files_failed":0,"left_out":[],"left_out_count":0}}})";

RunnerScript live_script() {
  RunnerScript s;
  s.live = true;
  s.welcome = kLiveWelcome;
  return s;
}

class SyncLiveE2e : public ::testing::Test {
 protected:
  SyncLiveE2e() {
    fs::create_directories(cloud_);
    // The forward connection of each sign-in is refused so that every WebSocket the server
    // accepts is a file channel for the runner.
    server_.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
    server_.on("POST", "/v1/devices", Reply::json(201, R"({"device_id":"d1","client_device_id":"cd-1","name":"Box",)"
                                                       R"("platform":"linux","status":"active","created_at":"t"})"));
    server_.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, folder_row("f1", "p1")));
    server_.on("PATCH", "/v1/sync/folders/f2", Reply::json(200, folder_row("f2", "p1")));
    open_channels();
    mode("auto");
    list(folder_row("f1", "p1"));
    d_.init(tmp_ / "data", server_.base_url());
    d_.sign_in("tok", "u1");
  }
  ~SyncLiveE2e() override { runner_.stop(); }

  void mode(const std::string& m) {
    server_.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":")" + m + R"("})"));
  }
  void list(const std::string& rows) {
    server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + rows + "]}"));
  }
  void open_channels() {
    for (const char* id : {"f1", "f2"}) {
      server_.on("POST", std::string("/v1/sync/folders/") + id + "/channel",
                 Reply::json(200, R"({"channel_url":"/ch","ticket":"tk","filter_rules_version":"2"})"));
    }
  }
  // The server keeps saying that the cloud copy is still being attached.
  void attaching() {
    server_.on("POST", "/v1/sync/folders/f1/channel",
               Reply::json(503, R"({"code":"ENV_NOT_READY","details":{"reason":"attaching"}})"));
  }
  // Registers the folder `id` at tmp/`dir`.
  void authorize(const std::string& id, const std::string& dir) {
    fs::create_directories(tmp_ / dir);
    server_.push("POST", "/v1/sync/folders", Reply::json(201, folder_row(id, "p1")));
    std::string reply = d_.call("sync.authorize_folder",
                                R"({"project_id":"p1","path":")" + (tmp_ / dir).string() + R"(","origin":"settings"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":")" + id)) << reply;
  }
  std::string live_state(const std::string& id = "f1") {
    std::string live = d_.call("sync.live_status");
    auto at = live.find(R"("sync_folder_id":")" + id + "\"");
    if (at == std::string::npos) return live;
    auto state = live.find(R"("state":")", at);
    auto reason = live.find(R"("reason":)", at);
    return live.substr(state + 9, live.find('"', state + 9) - state - 9) + "/" +
           live.substr(reason + 9, live.find_first_of(",}", reason + 9) - reason - 9);
  }
  bool state_is(const std::string& want, const std::string& id = "f1") {
    return eventually([&] { return live_state(id) == want; }, 15s);
  }
  // The hello of the runner's `n`th connection, once it came.
  std::string hello(std::size_t n) {
    std::string out;
    eventually([&] {
      auto all = runner_.frames();
      if (all.size() <= n || all[n].size() < 2) return false;
      out = all[n][1];
      return true;
    }, 15s);
    return out;
  }
  // Sends "sync.push" for f1 without waiting for its answer; gives the request's id.
  int start_push() {
    const int run = d_.next_id();
    d_.process().send_line(R"({"id":)" + std::to_string(run) + R"(,"method":"sync.push","params":{"sync_folder_id":"f1"}})");
    return run;
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }

  TempDir tmp_;
  fs::path local_ = tmp_ / "project";
  fs::path cloud_ = tmp_ / "cloud";
  FakeServer server_;
  FakeRunner runner_{server_, cloud_};
  Desktop d_;
};

TEST_F(SyncLiveE2e, LiveFolderFollowsBothSidesAndOneShotRunsTakeTheFastPath) {
  fs::create_directories(local_);
  write_file(local_ / "mine.txt", "made here");
  runner_.script(live_script());
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("synced/null")) << live_state();
  EXPECT_EQ(read_file(cloud_ / "mine.txt"), "made here");
  // The authorisation's look asks the folder's mode. The sign-in's own look may come after the
  // folder's registration, under load, and ask it too.
  EXPECT_GE(requests_to("/v1/sync/settings"), 1u);

  // A caught-up folder answers one-shot runs through its live task: no new channel, zero
  // counts, and "folder_done" for each. (Nothing was written here, so the folder stays synced.)
  const int channels = runner_.connections();
  for (const char* method : {"sync.pull", "sync.push", "sync.now"}) {
    EXPECT_EQ(d_.call(method, R"({"sync_folder_id":"f1"})"),
              R"({"result":{"result":{"path":"live","up_to_date":true,"files_pushed":0,"files_pulled":0,"conflicts":0,"files_failed":0,"left_out":[],"left_out_count":0}}})")
        << method;
    EXPECT_TRUE(d_.wait_event("sync.event", {R"("kind":"folder_done")", R"("files_pushed":0,"files_pulled":0)"}, 5s))
        << method;
  }
  // A live folder has no cloud count to peek for.
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":[]}})");
  EXPECT_EQ(runner_.connections(), channels);

  // Edits on either side follow.
  write_file(local_ / "mine.txt", "edited here");
  ASSERT_TRUE(eventually([&] { return read_file(cloud_ / "mine.txt") == "edited here"; }, 15s));
  write_file(cloud_ / "theirs.txt", "made in the cloud");
  runner_.announce();
  ASSERT_TRUE(eventually([&] { return read_file(local_ / "theirs.txt") == "made in the cloud"; }, 15s));
  ASSERT_TRUE(state_is("synced/null"));

  // One "state" event per change: never the same state twice in a row.
  std::vector<std::string> states;
  for (const auto& e : d_.events("sync.event")) {
    if (e.find(R"("kind":"state")") == std::string::npos) continue;
    auto at = e.find(R"("state":")");
    states.push_back(e.substr(at + 9, e.find('"', at + 9) - at - 9));
  }
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "connecting");
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i - 1], states[i]) << i;
  EXPECT_EQ(runner_.connections(), channels);

  // Shutting down takes every folder offline "shutdown" and closes the channel.
  EXPECT_TRUE(d_.call("helper.shutdown").starts_with(R"({"result":)"));
  bool told = false;
  auto lines = d_.events("sync.event");
  for (auto& l : d_.process().read_all_lines()) lines.push_back(std::move(l));
  for (const auto& line : lines) {
    told = told || (line.find(R"("kind":"state")") != std::string::npos &&
                    line.find(R"("state":"offline","since":")") != std::string::npos &&
                    line.find(R"("reason":"shutdown")") != std::string::npos);
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(d_.process().wait(), 0);
  EXPECT_TRUE(eventually([&] { return runner_.close_codes().size() == static_cast<std::size_t>(channels); }));
}

TEST_F(SyncLiveE2e, ManagerModesAndSignOut) {
  // Two folders of one project ask for the project's mode once; a folder paused for a conflict
  // still runs live.
  list(folder_row("f1", "p1") + "," + folder_row("f2", "p1", "paused", R"(,"pause_reason":"conflict")"));
  // One runner serves one channel at a time: a second one for the second folder.
  TempDir cloud2;
  FakeRunner runner2{server_, cloud2.path()};
  runner_.script(live_script());
  runner2.script(live_script());
  runner_.start();
  runner2.start();
  authorize("f1", "project");
  authorize("f2", "other");
  ASSERT_TRUE(state_is("synced/null", "f1")) << d_.call("sync.live_status") << d_.process().stderr_text();
  ASSERT_TRUE(state_is("synced/null", "f2")) << d_.call("sync.live_status");
  std::size_t from = server_.requests().size();
  EXPECT_TRUE(d_.call("sync.live_refresh").starts_with(R"({"result":{"folders":[)"));
  std::size_t settings = 0;
  auto all = server_.requests();
  for (std::size_t i = from; i < all.size(); ++i) settings += all[i].path() == "/v1/sync/settings";
  EXPECT_EQ(settings, 1u);

  // Paused without a reason: paused "user".
  list(folder_row("f1", "p1") + "," + folder_row("f2", "p1", "paused"));
  d_.call("sync.live_refresh");
  EXPECT_TRUE(state_is("paused/\"user\"", "f2"));
  EXPECT_EQ(live_state("f1"), "synced/null");

  // Signed out, the next refresh leaves every folder offline "signed_out".
  EXPECT_EQ(d_.call("auth.clear"), R"({"result":{}})");
  ASSERT_TRUE(d_.wait_event("sync.event", {R"("sync_folder_id":"f1")", R"("reason":"signed_out")"}));
  EXPECT_EQ(d_.call("sync.live_refresh"), R"({"result":{"folders":[]}})");
}

TEST_F(SyncLiveE2e, OneShotRunsAgainstTheRunner) {
  mode("manual");
  fs::create_directories(local_);
  write_file(local_ / "mine.txt", "made here");
  write_file(cloud_ / "theirs.txt", "made in the cloud");
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  EXPECT_EQ(runner_.connections(), 0);

  EXPECT_EQ(d_.call("sync.now", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"result":{"path":"tier_a","up_to_date":false,"files_pushed":1,"files_pulled":1,"conflicts":0,"files_failed":0,"left_out":[],"left_out_count":0}}})");
  EXPECT_EQ(read_file(cloud_ / "mine.txt"), "made here");
  EXPECT_EQ(read_file(local_ / "theirs.txt"), "made in the cloud");
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("kind":"folder_done")", R"("files_pushed":1,"files_pulled":1)"}));
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":[]}})");

  // While the cloud copy attaches the run waits 2 s and tries again; a second run meanwhile
  // is refused at once.
  attaching();
  write_file(local_ / "second.txt", "second");
  const int run = start_push();
  ASSERT_TRUE(d_.wait_event("sync.event", {R"("kind":"folder_progress")", R"("files_done":0,"files_total":0)"}));
  EXPECT_EQ(d_.call("sync.now", R"({"sync_folder_id":"f1"})"),
            R"({"error":{"code":"SYNC_BUSY","message":"SYNC_BUSY"}})");
  open_channels();
  EXPECT_EQ(d_.reply(run),
            kPushedOne);
  EXPECT_EQ(read_file(cloud_ / "second.txt"), "second");

  // A pause during the wait ends the run "cancelled" after that wait; the folder stays paused.
  attaching();
  const int paused_run = d_.next_id();
  d_.process().send_line(R"({"id":)" + std::to_string(paused_run) +
                         R"(,"method":"sync.pull","params":{"sync_folder_id":"f1"}})");
  ASSERT_TRUE(d_.wait_event("sync.event", {R"("kind":"folder_progress")", R"("files_done":0,"files_total":0)"}));
  EXPECT_TRUE(d_.call("sync.pause", R"({"sync_folder_id":"f1","paused":true})").starts_with(R"({"result":)"));
  EXPECT_EQ(d_.reply(paused_run), R"({"error":{"code":"SYNC_FAILED","message":"cancelled"}})");
  EXPECT_TRUE(state_is("paused/\"user\""));
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":["pull"]}})");
}

TEST_F(SyncLiveE2e, ARunnerThatOnlyPingsFailsItsWelcomeOnOneConnection) {
  mode("manual");
  RunnerScript s;
  s.start = RunnerScript::Start::Silent;
  s.answer_pings = false;
  s.control_pings = 5s;
  runner_.script(s);
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int run = d_.next_id();
  d_.process().send_line(R"({"id":)" + std::to_string(run) + R"(,"method":"sync.now","params":{"sync_folder_id":"f1"}})");
  // The run's welcome phase lasts a minute; the pings keep its link meanwhile.
  EXPECT_EQ(d_.reply(run, 90s), R"({"error":{"code":"SYNC_FAILED","message":"welcome_timeout"}})");
  EXPECT_EQ(runner_.connections(), 1);
  EXPECT_GE(runner_.pongs(), 6u);
}

// A push to a runner on a slow line that pings as it reads keeps its first connection: the one
// file is sent for about 70 s, longer than the file channel's idle time-out of a minute, while
// the session's loop answers the runner's single "need" and reads nothing else.
TEST_F(SyncLiveE2e, ASlowRunnerKeepsItsLinkThroughAPushLongerThanTheIdleTimeOut) {
  mode("manual");
  fs::create_directories(local_);
  const std::string big = testing_support::patterned(70 * 1024 * 1024);
  write_file(local_ / "big.bin", big);
  // About 1 MiB a second: what the helper's socket buffers hold is then a few seconds of it,
  // and the loop stays busy with the one file for well over the minute.
  server_.pace_ws_reads(1024 * 1024);
  RunnerScript s;
  s.text_pings = 5s;
  runner_.script(s);
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int run = start_push();
  // Within ctest's limit of two minutes for the whole test.
  EXPECT_EQ(d_.reply(run, 105s),
            kPushedOne);
  EXPECT_GT(runner_.push_time(), 60s) << "the transfer outlasted the idle time-out";
  EXPECT_EQ(runner_.connections(), 1);
  const std::string log = d_.process().stderr_text();
  EXPECT_NE(log.find("file sync start"), std::string::npos) << "the helper's sync log is read";
  EXPECT_EQ(log.find("file channel idle, reconnecting"), std::string::npos);
  EXPECT_TRUE(read_file(cloud_ / "big.bin") == big) << "the cloud copy differs from the local file";
}

// A push of a file larger than the socket buffers to a runner that stops taking it, the
// connection left open: the send gives way after the idle time-out of a minute, and the run
// reconnects and finishes.
TEST_F(SyncLiveE2e, APushToARunnerThatStopsReadingReconnectsAndFinishes) {
  mode("manual");
  fs::create_directories(local_);
  const std::string big = testing_support::patterned(24 * 1024 * 1024);
  write_file(local_ / "big.bin", big);
  auto stalled_at = std::make_shared<std::atomic<std::int64_t>>(0);
  RunnerScript s;
  s.stall_push_after = 3 * 1024 * 1024;
  s.at_stall = [stalled_at] {
    stalled_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  runner_.script(s);
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int run = start_push();
  EXPECT_EQ(d_.reply(run, 100s),
            kPushedOne);
  ASSERT_NE(stalled_at->load(), 0);
  const auto since_stall = std::chrono::steady_clock::now().time_since_epoch() -
                           std::chrono::steady_clock::duration(stalled_at->load());
  EXPECT_LT(since_stall, 70s) << "reconnected within the idle time-out and 10 s, then pushed";
  EXPECT_EQ(runner_.connections(), 2);
  const std::string log = d_.process().stderr_text();
  EXPECT_NE(log.find("file channel idle, reconnecting"), std::string::npos);
  EXPECT_TRUE(read_file(cloud_ / "big.bin") == big) << "the cloud copy differs from the local file";
}

// A pause of the folder, or a sign-out, ends a push stuck on a runner that stopped reading at
// once; the folder is then free for the next run.
TEST_F(SyncLiveE2e, APauseOrASignOutEndsAPushStuckOnARunnerThatStopsReading) {
  mode("manual");
  fs::create_directories(local_);
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const std::string big = testing_support::patterned(24 * 1024 * 1024);
  for (const std::string way : {"pause", "sign-out"}) {
    write_file(local_ / (way + ".bin"), big);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    RunnerScript s;
    s.stall_push_after = 1024 * 1024;
    s.at_stall = [stalled] { stalled->store(true); };
    runner_.script(s);
    const int run = start_push();
    ASSERT_TRUE(eventually([&] { return stalled->load(); }, 30s)) << way;
    const std::string ended =
        way == "pause" ? d_.call("sync.pause", R"({"sync_folder_id":"f1","paused":true})") : d_.call("auth.clear");
    EXPECT_TRUE(ended.starts_with(R"({"result":)")) << ended;
    // Well within the idle time-out of a minute.
    EXPECT_EQ(d_.reply(run, 20s), R"({"error":{"code":"SYNC_FAILED","message":"cancelled"}})") << way;
    if (way == "sign-out") d_.sign_in("tok", "u1");
    EXPECT_EQ(d_.call("sync.push", R"({"sync_folder_id":"f1"})"),
              kPushedOne)
        << way;
    EXPECT_TRUE(read_file(cloud_ / (way + ".bin")) == big) << way;
  }
}

// A one-shot run cut after an acknowledgement that carried a cursor compares everything on its
// next connection: the hello offers no cursor, and a runner that would answer one with only
// its changes sends its manifest.
TEST_F(SyncLiveE2e, AOneShotRunReconnectsWithAFullCompare) {
  mode("manual");
  fs::create_directories(local_);
  write_file(local_ / "a.txt", "first");
  write_file(local_ / "b.txt", "second");
  RunnerScript cut;
  cut.ack_cursors = true;
  cut.cut_after_acks = 1;  // closed with 1001: reconnected at once
  runner_.script(cut);
  RunnerScript resuming;
  resuming.live = true;
  runner_.script(resuming);
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int run = d_.next_id();
  d_.process().send_line(R"({"id":)" + std::to_string(run) + R"(,"method":"sync.now","params":{"sync_folder_id":"f1"}})");
  EXPECT_EQ(d_.reply(run, 30s),
            R"({"result":{"result":{"path":"tier_a","up_to_date":false,"files_pushed":2,"files_pulled":0,"conflicts":0,"files_failed":0,"left_out":[],"left_out_count":0}}})");
  EXPECT_EQ(runner_.connections(), 2);
  EXPECT_GT(runner_.cursor(), 100u) << "the first connection's acknowledgement carried a cursor";
  EXPECT_EQ(hello(1).find("cursor"), std::string::npos) << hello(1);
  EXPECT_EQ(read_file(cloud_ / "a.txt"), "first");
  EXPECT_EQ(read_file(cloud_ / "b.txt"), "second");
}

// A file here where the cloud holds a directory of the same name is a conflict, not a wait: the
// run ends at once with the rest synced, the file stays byte for byte, nothing is put onto the
// directory, and the runner's file below it is refused as a conflict.
TEST_F(SyncLiveE2e, AFileWhereTheCloudHasADirectoryIsAConflictNotAWait) {
  mode("manual");
  fs::create_directories(local_);
  const std::string mine = std::string("my notes\n\0binary", 16);
  write_file(local_ / "x", mine);
  write_file(local_ / "other.txt", "other");
  write_file(cloud_ / "x/y.txt", "cloud file");
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int run = d_.next_id();
  d_.process().send_line(R"({"id":)" + std::to_string(run) + R"(,"method":"sync.now","params":{"sync_folder_id":"f1"}})");
  // Far within the minute that a session waiting for the path would take to time out; the run
  // names what it left out.
  EXPECT_EQ(d_.reply(run, 20s),
            R"j({"result":{"result":{"path":"tier_a","up_to_date":false,"files_pushed":1,"files_pulled":0,"conflicts":0,)j"
            R"j("files_failed":1,"left_out":[{"path":"x","reason":"directory_clash"},)j"
            R"j({"path":"x/y.txt","reason":"directory_clash"}],"left_out_count":2}}})j");
  EXPECT_EQ(runner_.connections(), 1);
  EXPECT_EQ(read_file(local_ / "x"), mine);
  EXPECT_TRUE(fs::is_regular_file(local_ / "x"));
  EXPECT_EQ(read_file(cloud_ / "x/y.txt"), "cloud file");
  EXPECT_EQ(read_file(cloud_ / "other.txt"), "other");
  ASSERT_TRUE(eventually([&] { return runner_.rejects().size() == 1; }));
  EXPECT_EQ(runner_.rejects().begin()->second, "conflict");
  EXPECT_TRUE(frames_with(runner_.frames().at(0), {"\"type\":\"change\"", "\"path\":\"x\""}).empty());
}

TEST_F(SyncLiveE2e, RetryRunsPushThenPullAndStopsAtTheFirstFailure) {
  mode("manual");
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  server_.on("POST", "/v1/sync/folders/f1/channel", Reply::json(500, R"({"code":"INTERNAL"})"));
  for (const char* method : {"sync.pull", "sync.push"}) {
    EXPECT_TRUE(d_.call(method, R"({"sync_folder_id":"f1"})").starts_with(R"({"error":{"code":"SYNC_FAILED")")) << method;
  }
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":["push","pull"]}})");

  // Still failing: the push is tried and the pull is not.
  std::size_t opens = requests_to("/v1/sync/folders/f1/channel");
  EXPECT_TRUE(d_.call("sync.retry", R"({"sync_folder_id":"f1","direction":null})")
                  .starts_with(R"({"error":{"code":"SYNC_FAILED")"));
  EXPECT_EQ(requests_to("/v1/sync/folders/f1/channel"), opens + 1);

  // Only the named direction, then both in order.
  open_channels();
  write_file(local_ / "mine.txt", "made here");
  write_file(cloud_ / "theirs.txt", "made in the cloud");
  opens = requests_to("/v1/sync/folders/f1/channel");
  EXPECT_TRUE(d_.call("sync.retry", R"({"sync_folder_id":"f1","direction":"pull"})").starts_with(R"({"result":{"result":{"path":"tier_a")"));
  EXPECT_EQ(requests_to("/v1/sync/folders/f1/channel"), opens + 1);
  // The pull brought the cloud file down and left the new local file for the push.
  EXPECT_EQ(read_file(local_ / "theirs.txt"), "made in the cloud");
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":1,"behind":null,"failed":["push"]}})");
  EXPECT_TRUE(d_.call("sync.retry", R"({"sync_folder_id":"f1"})").starts_with(R"({"result":{"result":{"path":"tier_a")"));
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":[]}})");
  EXPECT_EQ(read_file(cloud_ / "mine.txt"), "made here");
}

TEST_F(SyncLiveE2e, PendingCloudChangesComeFromAPeekOfTheRunner) {
  fs::create_directories(local_);
  write_file(cloud_ / "theirs.txt", "made in the cloud");
  runner_.script(live_script());
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("synced/null")) << live_state();
  // The cursor reached the server: the folder counts as synced once and keeps its cursor.
  ASSERT_TRUE(eventually([&] { return d_.call("sync.live_status").find(R"("last_synced_at":")") != std::string::npos; }, 15s));

  // The project goes to manual sync: the live task stops and a pending check peeks.
  RunnerScript peek;
  peek.start = RunnerScript::Start::WelcomeOnly;
  peek.welcome = kLiveWelcome;
  peek.extra_frames = {R"({"type":"summary","changes":2,"deletes":1,"bytes":10})",
                       R"({"type":"summary","changes":9,"deletes":9,"bytes":90})"};
  runner_.script(peek);
  mode("manual");
  d_.call("sync.live_refresh");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int before = runner_.connections();
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":2,"failed":[]}})");
  ASSERT_EQ(runner_.connections(), before + 1);
  const std::string peek_hello = hello(before);
  EXPECT_TRUE(peek_hello.ends_with(R"("peek":true})")) << peek_hello;
  EXPECT_NE(peek_hello.find(R"("cursor":")" + std::to_string(runner_.cursor()) + "\""), std::string::npos) << peek_hello;
  // Fresh for a while: a second check opens no channel.
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":2,"failed":[]}})");
  EXPECT_EQ(runner_.connections(), before + 1);
}

TEST_F(SyncLiveE2e, APeekPastItsLimitIsDroppedAndTheNextCheckPeeksAgain) {
  fs::create_directories(local_);
  runner_.script(live_script());
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("synced/null")) << live_state();
  ASSERT_TRUE(eventually([&] { return d_.call("sync.live_status").find(R"("last_synced_at":")") != std::string::npos; }, 15s));

  // The first peek is taken and never answered; the runner serves one channel at a time, so the
  // second peek is served only once the first connection is gone.
  RunnerScript silent;
  silent.start = RunnerScript::Start::Silent;
  runner_.script(silent);
  RunnerScript peek;
  peek.start = RunnerScript::Start::WelcomeOnly;
  peek.welcome = kLiveWelcome;
  peek.extra_frames = {R"({"type":"summary","changes":3,"deletes":0,"bytes":30})"};
  runner_.script(peek);
  mode("manual");
  d_.call("sync.live_refresh");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  const int before = runner_.connections();
  const std::size_t ended = runner_.close_codes().size();

  const int first = d_.next_id();
  d_.process().send_line(R"({"id":)" + std::to_string(first) + R"(,"method":"sync.pending","params":{"sync_folder_id":"f1"}})");
  EXPECT_EQ(d_.reply(first, 30s), R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":[]}})");
  EXPECT_EQ(runner_.connections(), before + 1);
  EXPECT_TRUE(eventually([&] { return runner_.close_codes().size() > ended; }, 3s)) << "the silent peek is still open";
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":3,"failed":[]}})");
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":3,"failed":[]}})");
  EXPECT_EQ(runner_.connections(), before + 2);
}

TEST_F(SyncLiveE2e, AMoveHeldBackForItsBusySourceGoesOnOnceTheSourceIsFree) {
  fs::create_directories(local_);
  write_file(local_ / "a.txt", "agreed");
  write_file(cloud_ / "a.txt", "agreed");
  runner_.set_base({{"a.txt", testing_support::sha256_of("agreed")}});
  runner_.script(live_script());
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("synced/null")) << live_state();

  // Offline for a while (every open fails): a.txt is renamed here and changed in the cloud, and
  // a new file stands for the rest of the local changes.
  server_.on("POST", "/v1/sync/folders/f1/channel", Reply::json(500, R"({"code":"INTERNAL"})"));
  const std::size_t opens = requests_to("/v1/sync/folders/f1/channel");
  runner_.inject(R"({"type":"error","code":"unknown"})");
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/sync/folders/f1/channel") > opens; }, 15s));
  fs::rename(local_ / "a.txt", local_ / "b.txt");
  write_file(local_ / "c.txt", "new here");
  const std::string cloud_a = "changed in the cloud";
  write_file(cloud_ / "a.txt", cloud_a);

  // The resumed session: the cloud's a.txt is on its way (its data held back) before the scan
  // starts, so the scan's move of a.txt to b.txt finds its source busy.
  RunnerScript resumed = live_script();
  resumed.start = RunnerScript::Start::Silent;
  resumed.extra_frames = {R"({"type":"change","id":"x1","op":"put","path":"a.txt","kind":"file","sha256":")" +
                              testing_support::sha256_of(cloud_a) + R"(","size":)" + std::to_string(cloud_a.size()) +
                              R"(,"cursor":"150"})",
                          kLiveWelcome};
  resumed.data_for["x1"] = {};
  runner_.script(resumed);
  open_channels();
  // The rest of the scan went out: the move was held back by then.
  ASSERT_TRUE(eventually([&] { return read_file(cloud_ / "c.txt") == "new here"; }, 15s)) << live_state();
  EXPECT_FALSE(fs::exists(cloud_ / "b.txt"));

  // a.txt lands; both sides of the move come back, and b.txt goes up as the new file it now is.
  const std::string header = R"({"id":"x1","offset":0})";
  std::string data(4, '\0');
  data[3] = static_cast<char>(header.size());
  runner_.inject(data + header + cloud_a);
  ASSERT_TRUE(eventually([&] { return read_file(local_ / "a.txt") == cloud_a; }, 15s)) << live_state();
  EXPECT_TRUE(eventually([&] { return read_file(cloud_ / "b.txt") == "agreed"; }, 15s)) << live_state();
  runner_.inject(R"({"type":"caught_up","cursor":"150"})");
  EXPECT_TRUE(state_is("synced/null")) << live_state();
  EXPECT_EQ(file_contents(local_), file_contents(cloud_));
}

TEST_F(SyncLiveE2e, FolderMethodsOnALiveFolder) {
  fs::create_directories(local_);
  write_file(local_ / "a.txt", "agreed");
  write_file(cloud_ / "a.txt", "agreed");
  runner_.set_base({{"a.txt", testing_support::sha256_of("agreed")}});
  for (int i = 0; i < 3; ++i) runner_.script(live_script());
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("synced/null")) << live_state();
  const std::string live = d_.call("sync.live_status");
  EXPECT_TRUE(live.starts_with(R"({"result":{"folders":[{"sync_folder_id":"f1","project_id":"p1","state":"synced","since":")"))
      << live;
  EXPECT_NE(live.find(R"(","reason":null,"cursor":")"), std::string::npos) << live;
  EXPECT_NE(live.find(R"(","last_synced_at":)"), std::string::npos) << live;
  EXPECT_TRUE(live.ends_with(R"(,"sessions":[]}]}})")) << live;

  // New exclusions restart the live task.
  server_.push("PATCH", "/v1/sync/folders/f1",
               Reply::json(200, R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active",)"
                                R"("user_excludes":["*.log"]})"));
  EXPECT_TRUE(d_.call("sync.set_excludes", R"({"sync_folder_id":"f1","excludes":["*.log"]})").starts_with(R"({"result":)"));
  ASSERT_TRUE(eventually([&] { return runner_.connections() == 2; }, 15s));
  ASSERT_TRUE(state_is("synced/null")) << live_state();
  EXPECT_NE(hello(1).find(R"("cursor":")"), std::string::npos);

  // Keeping the cloud side of a conflict whose cloud copy is not here: the folder is compared
  // whole on its next session, which starts at once.
  const std::string conflict = R"({"conflict_id":"c1","sync_folder_id":"f1","path":"a.txt",)"
                               R"("copy_path":"a（云端冲突副本 2025-03-04 09.05）.txt","copy_side":"cloud"})";
  server_.on("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[)" + conflict + "]}"));
  server_.on("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(200, "{}"));
  server_.on("POST", "/v1/sync/conflicts/c1:ack", Reply::json(200, R"({"status":"resolved"})"));
  EXPECT_EQ(d_.call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":"keep_cloud"})"),
            R"({"result":{"conflict":{"status":"resolved"},"file_action":"cloud_requested"}})");
  ASSERT_TRUE(eventually([&] { return runner_.connections() == 3; }, 15s));
  const std::string resync = hello(2);
  EXPECT_NE(resync.find(R"("type":"hello")"), std::string::npos);
  EXPECT_EQ(resync.find(R"("cursor")"), std::string::npos) << resync;
  ASSERT_TRUE(state_is("synced/null")) << live_state();

  // The same on a folder synced by hand waits for its next sync.
  mode("manual");
  d_.call("sync.live_refresh");
  ASSERT_TRUE(state_is("offline/\"mode_manual\"")) << live_state();
  EXPECT_EQ(d_.call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":"keep_cloud"})"),
            R"({"result":{"conflict":{"status":"resolved"},"file_action":"cloud_on_next_sync"}})");

  // Unauthorized, the folder leaves live sync.
  server_.push("DELETE", "/v1/sync/folders/f1", Reply::json(204, ""));
  EXPECT_EQ(d_.call("sync.unauthorize", R"(["f1"])"), R"({"result":{}})");
  EXPECT_EQ(d_.call("sync.live_status"), R"({"result":{"folders":[]}})");
}

TEST_F(SyncLiveE2e, AttachingTheCloudCopyForcesTheRefresh) {
  // The runner speaks only the full compare: the folder goes offline "tier_a_only", which a
  // plain refresh leaves alone for half an hour and a forced one does not.
  RunnerScript tier_a;
  tier_a.welcome = R"({"type":"welcome"})";
  for (int i = 0; i < 3; ++i) runner_.script(tier_a);
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("offline/\"tier_a_only\"")) << live_state();
  ASSERT_EQ(runner_.connections(), 1);
  auto authorize_again = [&](const std::string& origin) {
    server_.push("POST", "/v1/sync/folders", Reply::json(201, folder_row("f1", "p1")));
    EXPECT_TRUE(d_.call("sync.authorize_folder", R"({"project_id":"p1","path":")" + local_.string() + R"(","origin":")" +
                                                     origin + "\"}")
                    .starts_with(R"({"result":)"));
  };
  authorize_again("settings");
  // A forced refresh starts the task again once the one before has wound up (it may still be
  // stopping its watcher when the first one comes).
  bool restarted = false;
  for (int attempt = 0; attempt < 5 && !restarted; ++attempt) {
    authorize_again("attach_cloud");
    restarted = eventually([&] { return runner_.connections() >= 2; }, 3s);
  }
  ASSERT_TRUE(restarted);
  // Refreshes run one at a time, so the plain one had finished without opening a channel.
  EXPECT_EQ(runner_.connections(), 2);
}

TEST_F(SyncLiveE2e, EditsOnBothSidesSurviveLinksCutDuringTransfers) {
  fs::create_directories(local_);
  testing_support::CutLinkEdits scenario(local_, cloud_);
  runner_.set_base(scenario.write_agreed());
  runner_.script(live_script());
  runner_.start();
  authorize("f1", "project");
  ASSERT_TRUE(state_is("synced/null")) << live_state();

  // The two sessions after this one are cut during transfers; later ones are left alone. The
  // cloud edits wait for the next session, the local ones are made while it is opening.
  for (auto& s : scenario.cut_sessions(live_script())) runner_.script(std::move(s));
  for (int i = 0; i < 8; ++i) runner_.script(live_script());
  scenario.edit_cloud();
  runner_.inject(R"({"type":"error","code":"unknown"})");
  scenario.edit_local();

  // A helper change the runner refused is settled by comparing again at the runner's next
  // "caught_up"; this runner says it once per session unless asked, so it is asked now and then.
  auto last_announce = std::chrono::steady_clock::now();
  auto everywhere = [&] {
    const bool all = live_state() == "synced/null" && scenario.missing().empty();
    if (!all && std::chrono::steady_clock::now() - last_announce > 1s) {
      runner_.announce();
      last_announce = std::chrono::steady_clock::now();
    }
    return all;
  };
  ASSERT_TRUE(eventually(everywhere, 30s)) << live_state() << scenario.missing() << " connections "
                                           << runner_.connections() << d_.process().stderr_text();
  EXPECT_GE(runner_.connections(), 4);
  EXPECT_EQ(file_contents(local_), file_contents(cloud_));
}

}  // namespace
