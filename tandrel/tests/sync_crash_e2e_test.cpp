// The real binary killed by SIGKILL inside a replacement or while it tells the server of a
// conflict choice, started again on the same data folder against the fake runner: a save the
// landing displaced, a conflict choice and a conflict copy each end where the next start finds
// them; and pulls that keep local changes the runner sends nothing for end at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client.h"
#include "editor_save.h"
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
using testing_support::read_file;
using testing_support::Reply;
using testing_support::RunnerScript;
using testing_support::TempDir;
using testing_support::write_file;

class SyncCrashE2e : public ::testing::Test {
 protected:
  SyncCrashE2e() {
    fs::create_directories(cloud_);
    fs::create_directories(local_);
    server_.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
    server_.on("POST", "/v1/devices", Reply::json(201, R"({"device_id":"d1","client_device_id":"cd-1","name":"Box",)"
                                                       R"("platform":"linux","status":"active","created_at":"t"})"));
    server_.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, row()));
    server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + row() + "]}"));
    server_.on("POST", "/v1/sync/folders/f1/channel",
               Reply::json(200, R"({"channel_url":"/ch","ticket":"tk","filter_rules_version":"2"})"));
    server_.on("POST", "/v1/sync/conflicts", Reply::json(201, R"({"conflict_id":"cf_9"})"));
  }
  // The folder live ("auto") or synced by hand ("manual"), for every connection.
  void serve(bool live) {
    server_.on("GET", "/v1/sync/settings", Reply::json(200, std::string(R"({"effective_mode":")") +
                                                                (live ? "auto" : "manual") + "\"}"));
    for (int i = 0; i < 16; ++i) {
      RunnerScript s;
      if (live) {
        s.live = true;
        s.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"]})";
      }
      runner_.script(s);
    }
    runner_.start();
  }
  bool synced() { return d_->call("sync.live_status").find(R"("state":"synced")") != std::string::npos; }
  ~SyncCrashE2e() override { runner_.stop(); }


  static std::string row() {
    return R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active","user_excludes":[]})";
  }

  // Starts the helper (again) on the same data folder, with `env` naming where it stops; the
  // folder is live from the first start on when `live` is set then.
  void start(std::map<std::string, std::string> env = {}, bool live = false) {
    if (!serving_) serve(live);
    serving_ = true;
    d_.reset();
    d_.emplace(TANDREL_BINARY, std::move(env), std::vector<std::string>{}, 60s);
    d_->init(tmp_ / "data", server_.base_url());
    d_->sign_in("tok", "u1");
    if (authorized_) return;
    server_.push("POST", "/v1/sync/folders", Reply::json(201, row()));
    const std::string reply = d_->call("sync.authorize_folder",
                                       R"({"project_id":"p1","path":")" + local_.string() + R"(","origin":"settings"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1)")) << reply;
    authorized_ = true;
  }
  std::string pull() { return d_->call("sync.pull", R"({"sync_folder_id":"f1"})"); }
  void pulled() {
    const std::string reply = pull();
    ASSERT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << reply;
  }
  // Sends a request without waiting for its answer, which a killed helper never gives.
  void send(const std::string& method, const std::string& params) {
    d_->process().send_line(R"({"id":)" + std::to_string(d_->next_id()) + R"(,"method":")" + method +
                            R"(","params":)" + params + "}");
  }
  void expect_killed() {
    auto status = d_->process().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGKILL);
  }
  // Both sides hold `files`, agreed by a first pull.
  void agreed(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> base;
    for (const auto& [p, c] : files) {
      write_file(local_ / p, c);
      write_file(cloud_ / p, c);
      base[p] = testing_support::sha256_of(c);
    }
    runner_.set_base(base);
    ASSERT_NO_FATAL_FAILURE(pulled());
  }

  // A live folder whose a.txt both sides hold as "old"; the helper holds at `pause` and dies at `kill`.
  void live_over_old(const std::string& pause, const std::string& kill) {
    write_file(local_ / "a.txt", "old");
    write_file(cloud_ / "a.txt", "old");
    runner_.set_base({{"a.txt", testing_support::sha256_of("old")}});
    ASSERT_NO_FATAL_FAILURE(start({{"TANDREL_CRASH_PAUSE", pause + "=" + pause_.string()}, {"TANDREL_CRASH_AT", kill}}, true));
    ASSERT_TRUE(eventually([&] { return synced(); }, 15s)) << d_->call("sync.live_status");
  }
  // Once the helper holds at its pause, an editor saves "mine" as a.txt; the helper goes on, and dies.
  void save_while_held_then_killed() {
    ASSERT_TRUE(eventually([&] { return fs::exists(pause_); }, 20s));
    ASSERT_TRUE(testing_support::editor_save(local_ / "a.txt", "mine"));
    fs::remove(pause_);
    ASSERT_NO_FATAL_FAILURE(expect_killed());
  }
  // "mine" is a local copy of a.txt, and the one conflict reported is of that side.
  void expect_mine_in_a_reported_copy() {
    const auto mine = holding(local_, "mine");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_NE(mine[0].find("本地冲突副本"), std::string::npos) << mine[0];
    EXPECT_EQ(holding(cloud_, "mine"), mine);
    const auto reports = conflict_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(R"("copy_side":"local")"), std::string::npos) << reports[0];
    EXPECT_TRUE(temps().empty());
  }

  std::vector<std::string> holding(const fs::path& root, const std::string& content) const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && read_file(it->path()) == content) out.push_back(fs::relative(it->path(), root).string());
    }
    return out;
  }
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(local_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".zv-sync-tmp-")) out.push_back(it->path().string());
    }
    return out;
  }
  std::vector<std::string> conflict_reports() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST" && r.path() == "/v1/sync/conflicts") out.push_back(r.body);
    }
    return out;
  }

  TempDir tmp_;
  fs::path local_ = tmp_ / "project";
  fs::path cloud_ = tmp_ / "cloud";
  fs::path pause_ = tmp_ / "paused";
  FakeServer server_;
  FakeRunner runner_{server_, cloud_};
  std::optional<Desktop> d_;
  bool authorized_ = false;
  bool serving_ = false;
};

// The cloud's version lands over a file an editor saves between the helper's check and the
// swap; the helper dies while it judges what came out. The save is the user's: after the next
// start it is a local conflict copy, pushed and reported, never swept away.
TEST_F(SyncCrashE2e, ASaveDisplacedByALandingSurvivesAKillWhileItIsJudged) {
  ASSERT_NO_FATAL_FAILURE(start({{"TANDREL_CRASH_PAUSE", "replace.recorded=" + pause_.string()},
                                 {"TANDREL_CRASH_AT", "replace.exchanged"}}));
  ASSERT_NO_FATAL_FAILURE(agreed({{"a.txt", "old"}}));
  write_file(cloud_ / "a.txt", "cloud");
  send("sync.pull", R"({"sync_folder_id":"f1"})");
  ASSERT_NO_FATAL_FAILURE(save_while_held_then_killed());

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(pulled());
  EXPECT_EQ(read_file(local_ / "a.txt"), "cloud");
  expect_mine_in_a_reported_copy();
}

// The same in a live folder: the cloud's change lands over a save and the helper dies while
// it judges what came out; the next start keeps the save as a copy and reports it.
TEST_F(SyncCrashE2e, LiveASaveDisplacedByALandingSurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(live_over_old("replace.recorded", "replace.exchanged"));
  write_file(cloud_ / "a.txt", "cloud");
  runner_.announce();
  ASSERT_NO_FATAL_FAILURE(save_while_held_then_killed());

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return conflict_reports().size() == 1 && holding(cloud_, "mine").size() == 1; }, 20s))
      << conflict_reports().size();
  EXPECT_EQ(read_file(local_ / "a.txt"), "cloud");
  expect_mine_in_a_reported_copy();
}

// The cloud deletes a file an editor saves while the helper moves it aside; the helper dies
// while it judges the file there. The next start puts the save back at its name.
TEST_F(SyncCrashE2e, LiveASaveMovedAsideForADeleteSurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(live_over_old("remove.recorded", "remove.parked"));
  fs::remove(cloud_ / "a.txt");
  runner_.inject(R"({"type":"change","id":"del1","op":"delete","path":"a.txt","base_sha256":")" +
                 testing_support::sha256_of("old") + R"(","cursor":")" + std::to_string(runner_.cursor() + 1) + "\"}");
  ASSERT_NO_FATAL_FAILURE(save_while_held_then_killed());

  const int before = runner_.connections();
  ASSERT_NO_FATAL_FAILURE(start());
  // The cloud's delete and the save meet as any edit and delete do: the save stays here.
  ASSERT_TRUE(eventually([&] { return runner_.connections() > before && fs::exists(local_ / "a.txt"); }, 20s));
  EXPECT_EQ(read_file(local_ / "a.txt"), "mine");
  EXPECT_TRUE(temps().empty());
}

// A cloud copy lands and the helper dies before it could push it: the next start pushes it as
// the conflict it is, and the server hears of it once.
TEST_F(SyncCrashE2e, AConflictCopyMadeJustBeforeAKillIsReported) {
  ASSERT_NO_FATAL_FAILURE(start({{"TANDREL_CRASH_AT", "copy.made"}}));
  ASSERT_NO_FATAL_FAILURE(agreed({{"a.txt", "old"}}));
  write_file(local_ / "a.txt", "mine");
  write_file(cloud_ / "a.txt", "cloud");
  send("sync.pull", R"({"sync_folder_id":"f1"})");
  ASSERT_NO_FATAL_FAILURE(expect_killed());

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(pulled());
  EXPECT_EQ(read_file(local_ / "a.txt"), "mine");
  const auto copy = holding(local_, "cloud");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_NE(copy[0].find("云端冲突副本"), std::string::npos) << copy[0];
  const auto reports = conflict_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("copy_side":"cloud")"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(copy[0]), std::string::npos) << reports[0];
}

// "keep_cloud" killed after the swap and asked again: the retry finishes the same choice.
TEST_F(SyncCrashE2e, AChoiceKilledMidwayIsFinishedTheSameWay) {
  const std::string copy = "n（云端冲突副本 2025-03-04 09.05）.md";
  ASSERT_NO_FATAL_FAILURE(start({{"TANDREL_CRASH_AT", "replace.exchanged"}}));
  write_file(local_ / "n.md", "local");
  write_file(local_ / copy, "cloud");
  server_.on("GET", "/v1/sync/conflicts",
             Reply::json(200, R"({"conflicts":[{"conflict_id":"c1","sync_folder_id":"f1","path":"n.md","copy_path":")" +
                                  copy + R"(","copy_side":"cloud"}]})"));
  server_.on("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(200, "{}"));
  server_.on("POST", "/v1/sync/conflicts/c1:ack", Reply::json(200, R"({"status":"resolved"})"));
  send("sync.resolve_conflict", R"({"conflict_id":"c1","choice":"keep_cloud"})");
  ASSERT_NO_FATAL_FAILURE(expect_killed());

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(d_->call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":"keep_cloud"})"),
            R"({"result":{"conflict":{"status":"resolved"},"file_action":"copy_applied"}})");
  EXPECT_EQ(read_file(local_ / "n.md"), "cloud");
  EXPECT_FALSE(fs::exists(local_ / copy));
  EXPECT_TRUE(holding(local_, "local").empty());
}

// A choice killed while the server is told of it, before the resolve or the acknowledgement is
// answered, and asked again after the next start: the files stay as the first call left them,
// the version it dropped is nowhere, and the retry is answered as resolved.
TEST_F(SyncCrashE2e, AChoiceKilledWhileTheServerIsToldIsAnsweredOnTheRetry) {
  struct Case {
    std::string side;    // what the copy holds
    std::string choice;
    std::string held;    // the call whose answer never comes before the kill
  };
  const std::vector<Case> cases = {
      {"cloud", "keep_cloud", "resolve"}, {"cloud", "keep_cloud", "ack"}, {"cloud", "keep_local", "resolve"},
      {"local", "keep_local", "ack"},     {"local", "keep_cloud", "resolve"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  std::string listed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const std::string copy = "n" + n + (c.side == "cloud" ? "（云端冲突副本" : "（本地冲突副本") + " 2025-03-04 09.05）.md";
    write_file(local_ / ("n" + n + ".md"), c.side == "cloud" ? "local" : "cloud");
    write_file(local_ / copy, c.side == "cloud" ? "cloud" : "local");
    listed += std::string(listed.empty() ? "" : ",") + R"({"conflict_id":"c)" + n + R"(","sync_folder_id":"f1","path":"n)" + n +
              R"(.md","copy_path":")" + copy + R"(","copy_side":")" + c.side + "\"}";
  }
  server_.on("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[)" + listed + "]}"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE(c.choice + " over a " + c.side + " copy, killed before the " + c.held + " is answered");
    const std::string base = "/v1/sync/conflicts/c" + n;
    auto gate = std::make_shared<testing_support::ReplyGate>();
    server_.on("POST", base + ":resolve", Reply::json(200, "{}"));
    server_.on("POST", base + ":ack", Reply::json(200, R"({"status":"resolved"})"));
    server_.push("POST", base + ":" + c.held, Reply::held(gate, Reply::json(200, "{}")));
    send("sync.resolve_conflict", R"({"conflict_id":"c)" + n + R"(","choice":")" + c.choice + "\"}");
    ASSERT_TRUE(gate->wait_held(1, 20s));
    d_->process().signal(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(expect_killed());
    gate->open();

    ASSERT_NO_FATAL_FAILURE(start());
    const std::string reply = d_->call("sync.resolve_conflict", R"({"conflict_id":"c)" + n + R"(","choice":")" + c.choice + "\"}");
    EXPECT_TRUE(reply.starts_with(R"({"result":{"conflict":{"status":"resolved"},"file_action":")")) << reply;
    const std::string kept = c.choice == "keep_cloud" ? "cloud" : "local";
    EXPECT_EQ(read_file(local_ / ("n" + n + ".md")), kept);
    std::vector<std::string> others;
    for (const auto& path : holding(local_, kept == "cloud" ? "local" : "cloud")) {
      if (path.starts_with("n" + n)) others.push_back(path);
    }
    EXPECT_TRUE(others.empty()) << others[0];
    for (const auto& path : holding(local_, kept)) {
      EXPECT_TRUE(!path.starts_with("n" + n) || path == "n" + n + ".md") << path;
    }
    EXPECT_TRUE(temps().empty());
  }
}

// A pull that keeps local changes whose cloud side is the base gets no change for them from the
// runner, and ends at once instead of waiting for one.
TEST_F(SyncCrashE2e, APullThatKeepsLocalChangesEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(agreed({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}}));
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"an edit", [&] { write_file(local_ / "a.txt", "edited here"); }},
      {"a delete", [&] { fs::remove(local_ / "b.txt"); }},
      {"a case-only rename", [&] { fs::rename(local_ / "c.txt", local_ / "C.txt"); }},
      {"beside a cloud edit", [&] { write_file(cloud_ / "d.txt", "edited there"); }},
  };
  for (const Step& s : steps) {
    s.change();
    const auto began = std::chrono::steady_clock::now();
    const std::string reply = pull();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << s.name;
    EXPECT_EQ(reply.find("pull_timeout"), std::string::npos) << s.name << ": " << reply;
    EXPECT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << s.name << ": " << reply;
  }
  EXPECT_EQ(read_file(local_ / "a.txt"), "edited here");
  EXPECT_FALSE(fs::exists(local_ / "b.txt"));
  EXPECT_EQ(read_file(local_ / "d.txt"), "edited there");
}

}  // namespace
