// Handoffs through the real binary against the loopback fake server: the checks of
// "handoff.start" and its request body, a move to the cloud whose files sync first (the tier-A
// fake runner serves the push), "handoff.status" and "handoff.export".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "json/parse.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The server's reply to registering this computer. Its device_id "d1" is the one the posted
// handoff bodies below must carry, and kFolder names the same device.
constexpr const char* kDevice =
    R"({"device_id":"d1","client_device_id":"cd-1","name":"Box","platform":"linux","status":"active","created_at":"t"})";
// Serves both as the one entry of the folder list and as the reply to creating the folder. It ties
// device d1 to project p1, so a session of another project finds no folder here.
constexpr const char* kFolder = R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active","user_excludes":[]})";

// The server's record of a handoff. The arguments are pasted in unescaped, and the record has no
// failure, error or reason, which the helper's own view then shows as null.
std::string handoff_json(const std::string& id, const std::string& session, const std::string& side,
                         const std::string& status) {
  return R"({"handoff_id":")" + id + R"(","session_id":")" + session + R"(","from_side":"local","to_side":")" + side +
         R"(","status":")" + status + R"("})";
}

// Copies the matching requests in the order the server holds them, so a result stays as it was
// while more requests come in. The path has to match whole, action suffix included:
// "/v1/sessions/S2" does not find "/v1/sessions/S2:handoff".
std::vector<testing_support::RecordedRequest> to(const FakeServer& s, const std::string& method, const std::string& path) {
  std::vector<testing_support::RecordedRequest> out;
  for (const auto& r : s.requests()) {
    if (r.method == method && r.path() == path) out.push_back(r);
  }
  return out;
}

// The requests a handoff start makes; the sign-in's own (heartbeat, settings, forward
// connection) run beside them.
std::size_t start_requests(const FakeServer& s) {
  std::size_t n = 0;
  for (const auto& r : s.requests()) {
    // Each true condition adds 1. "/v1/devices" is compared whole while the other two are
    // prefixes, so a request to a path below it is not counted.
    n += r.path().starts_with("/v1/sessions") || r.path().starts_with("/v1/handoffs") || r.path() == "/v1/devices";
  }
  return n;
}

// Signs a real helper in against a server whose standing replies are already set, since signing in
// sets off requests of its own. Each test then adds its sessions and handoffs, and starts the
// runner only if files are to move.
class HandoffE2e : public ::testing::Test {
 protected:
  HandoffE2e() {
    server_.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"manual"})"));
    // The forward connection is not needed here; refusing it keeps the runner's WebSockets apart.
    server_.on("GET", "/v1/ws", Reply::json(404, "{}"));
    server_.on("POST", "/v1/devices", Reply::json(201, kDevice));
    server_.on("GET", "/v1/sync/folders", Reply::json(200, std::string(R"({"folders":[)") + kFolder + "]}"));
    d_.init(tmp_ / "data", server_.base_url());
    d_.sign_in("tok", "u1");
  }
  // Stops the runner before any member is destroyed, while the helper and the server still exist.
  // It also runs in tests that did not start the runner.
  ~HandoffE2e() override { runner_.stop(); }

  // A standing reply: every read of the session gives the same control epoch, however often a
  // start asks.
  void session(const std::string& id, const std::string& body) {
    server_.on("GET", "/v1/sessions/" + id, Reply::json(200, body));
  }
  // This computer's folder f1 of project p1 at tmp/project.
  void authorize() {
    fs::create_directories(tmp_ / "project");
    // Queued for one request only, unlike the standing replies set with on(). The folder has to
    // exist on disk first, as the helper is given its real path.
    server_.push("POST", "/v1/sync/folders", Reply::json(201, kFolder));
    std::string reply = d_.call("sync.authorize_folder",
                                R"({"project_id":"p1","path":")" + (tmp_ / "project").string() + R"(","origin":"handoff"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1")")) << reply;
  }

  // The order of these members matters. They are destroyed from the bottom up, so the helper goes
  // first and the folders it and the runner work in go last.
  TempDir tmp_;
  TempDir cloud_;
  FakeServer server_;
  // Built from server_ and cloud_, so both must stay declared above it. What a push uploads lands
  // in cloud_.
  testing_support::FakeRunner runner_{server_, cloud_.path()};
  Desktop d_;
};

TEST_F(HandoffE2e, StartChecksItsValuesAndTheSessionsEpochThenPostsTheBodyInOrder) {
  // Three epochs that try the rule from both sides: 2.5 is a number but not whole, "7" is whole
  // but text, and -1 is a whole number and so is accepted despite its sign.
  session("S-frac", R"({"control_epoch":2.5,"standalone":true})");
  session("S-text", R"({"control_epoch":"7","standalone":true})");
  session("S-neg", R"({"control_epoch":-1,"standalone":true})");
  // The project is p1, which does have a sync folder. That no sync happens for this session
  // therefore comes from its tool_exec_site, not from a missing folder.
  session("S-tools", R"({"control_epoch":1,"project_id":"p1","tool_exec_site":"local_device"})");
  server_.on("POST", "/v1/sessions/S-tools:handoff", Reply::json(200, handoff_json("H-t", "S-tools", "cloud", "requested")));
  // The post answers "requested" and this read answers "failed", so a test can tell which of the
  // two a view was taken from.
  server_.on("GET", "/v1/handoffs/H-t", Reply::json(200, handoff_json("H-t", "S-tools", "cloud", "failed")));
  server_.on("POST", "/v1/sessions/S-neg:handoff", Reply::json(200, handoff_json("H-neg", "S-neg", "local", "requested")));
  server_.on("GET", "/v1/handoffs/H-neg", Reply::json(200, handoff_json("H-neg", "S-neg", "local", "failed")));

  // Counted after the sign-in and before the refused calls, so that an equal count afterwards
  // means none of the three reached the server.
  const std::size_t before = start_requests(server_);
  const std::string refused = R"({"error":{"code":"INVALID_ARGUMENT","message":"zorvick refused (400): INVALID_ARGUMENT"}})";
  // One fault in each: "Cloud" has the wrong case, the session id is only a space and a tab (the
  // raw string holds the JSON escape), and "manual" is not a permission mode, where "ask" passes
  // below.
  for (const char* params : {R"({"session_id":"S-neg","to_side":"Cloud"})", R"({"session_id":" \t","to_side":"cloud"})",
                             R"({"session_id":"S-neg","to_side":"local","local_permission_mode":"manual"})"}) {
    EXPECT_EQ(d_.call("handoff.start", params), refused) << params;
  }
  EXPECT_EQ(start_requests(server_), before) << "a refused value asks the server nothing";

  const std::string unexpected = R"({"error":{"code":"UNKNOWN","message":"unexpected response"}})";
  // These values are well formed, so the session is read first. Its epoch is what fails, and the
  // start ends there without posting a handoff.
  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S-frac","to_side":"local"})"), unexpected);
  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S-text","to_side":"local"})"), unexpected);
  EXPECT_TRUE(to(server_, "POST", "/v1/sessions/S-frac:handoff").empty());

  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S-neg","to_side":"local","local_permission_mode":"ask"})"),
            R"({"result":{"handoff":{"handoffId":"H-neg","sessionId":"S-neg","toSide":"local","status":"requested",)"
            R"("failure":null,"error":null,"reason":null}}})");
  auto posts = to(server_, "POST", "/v1/sessions/S-neg:handoff");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text, so the order of the keys counts as well. The epoch goes out exactly as the
  // session gave it, here -1.
  EXPECT_EQ(posts[0].body, R"({"session_id":"S-neg","to_side":"local","expected_control_epoch":-1,"device_id":"d1",)"
                           R"("local_permission_mode":"ask"})");
  // A session that runs its tools on a computer moves without a file sync; the mode is only for a
  // move here.
  EXPECT_TRUE(d_.call("handoff.start", R"({"session_id":"S-tools","to_side":"cloud","local_permission_mode":"full"})")
                  .starts_with(R"({"result":{"handoff":{"handoffId":"H-t")"));
  posts = to(server_, "POST", "/v1/sessions/S-tools:handoff");
  ASSERT_EQ(posts.size(), 1u);
  // The mode "full" given above is dropped for a move to the cloud, and there is no "synced" key,
  // as no files were pushed.
  EXPECT_EQ(posts[0].body, R"({"session_id":"S-tools","to_side":"cloud","expected_control_epoch":1,"device_id":"d1"})");
  // A move that syncs files asks for open conflicts before it starts, as the next test shows, so
  // no such request means the sync was skipped.
  EXPECT_TRUE(to(server_, "GET", "/v1/sync/conflicts").empty());
  // The drive reads the handoff and copies the server's final status.
  EXPECT_TRUE(d_.saw(R"("handoffId":"H-neg","sessionId":"S-neg","toSide":"local","status":"failed")"));
  // H-neg was started before H-t and is listed first. Having failed does not take it off the list.
  EXPECT_TRUE(d_.call("handoff.status").starts_with(R"({"result":{"handoffs":[{"handoffId":"H-neg")"));
}

TEST_F(HandoffE2e, AMoveToTheCloudSyncsTheProjectFirst) {
  authorize();
  // The unnamed stream closes at the end of this statement, so the text is on disk before any push
  // reads it.
  std::ofstream(tmp_ / "project" / "a.txt") << "local work";
  session("S0", R"({"control_epoch":4,"project_id":"p-elsewhere"})");
  session("S1", R"({"control_epoch":4,"project_id":"p1"})");
  session("S2", R"({"control_epoch":4,"project_id":"p1"})");
  // Given out once, and meant for S1's first start. S0 has to fail on its missing folder before
  // asking for conflicts, or it would use up this reply and S1 would not be refused.
  server_.push("GET", "/v1/sync/conflicts",
               Reply::json(200, R"({"conflicts":[{"conflict_id":"c1","path":"a.txt","status":"open"},)"
                                R"({"conflict_id":"c2","path":"b.txt","status":"open"}]})"));
  server_.on("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[]})"));
  // The first push never gets its channel, so S1 stays syncing; S2's goes through.
  server_.push("POST", "/v1/sync/folders/f1/channel", Reply::never());
  server_.on("POST", "/v1/sync/folders/f1/channel",
             Reply::json(200, R"({"channel_url":")" + server_.base_url() +
                                  R"(/ch","ticket":"tk","user_excludes":[],"filter_rules_version":"2","initial_upload":false})"));
  server_.on("POST", "/v1/sessions/S2:handoff", Reply::json(200, handoff_json("H2", "S2", "cloud", "requested")));
  server_.on("GET", "/v1/handoffs/H2", Reply::json(200, handoff_json("H2", "S2", "cloud", "requested")));
  runner_.start();

  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S0","to_side":"cloud"})"),
            R"({"error":{"code":"SYNC_FOLDER_MISSING","message":"no sync folder on this device for the project",)"
            R"("details":{"project_id":"p-elsewhere"}}})");
  // The refusal is also announced as a failed push. No handoff was posted, so handoff_id is null.
  EXPECT_TRUE(d_.saw(R"({"event":"sync.event","data":{"kind":"failed","session_id":"S0","handoff_id":null,)"
                     R"("direction":"push","code":"SYNC_FOLDER_MISSING","reason":null}})"));
  // Only the id and path of each conflict are passed on; the server's "status" is left out.
  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S1","to_side":"cloud"})"),
            R"({"error":{"code":"OPEN_CONFLICTS","message":"open conflicts","details":{"conflicts":[)"
            R"({"conflict_id":"c1","path":"a.txt"},{"conflict_id":"c2","path":"b.txt"}]}}})");

  // Until the server has given a handoff id, the view goes by "pending:" and the session id.
  const std::string pending = R"({"result":{"handoff":{"handoffId":"pending:S1","sessionId":"S1","toSide":"cloud",)"
                              R"("status":"syncing","failure":null,"error":null,"reason":null}}})";
  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S1","to_side":"cloud"})"), pending);
  // The first sync is still waiting for its channel, so the same start again returns the view
  // already there.
  EXPECT_EQ(d_.call("handoff.start", R"({"session_id":"S1","to_side":"cloud"})"), pending);
  // The answer that never comes is the first channel request's: S2 starts once S1's has taken it.
  ASSERT_TRUE(eventually([&] { return to(server_, "POST", "/v1/sync/folders/f1/channel").size() == 1; }));

  EXPECT_TRUE(d_.call("handoff.start", R"({"session_id":"S2","to_side":"cloud"})").find("pending:S2") != std::string::npos);
  // H2 appears only after the push, the post and its reply, hence the longer wait. It also shows
  // that S1's stuck push on the same folder does not hold S2 up.
  ASSERT_TRUE(d_.saw(R"({"event":"handoff.event","data":{"kind":"updated","handoff":{"handoffId":"H2","sessionId":"S2",)"
                     R"("toSide":"cloud","status":"requested")", 20s))
      << d_.process().stderr_text();
  // Notifications may follow their reply: counted once a later one has come, since the helper
  // writes them all in order.
  EXPECT_EQ(d_.notes(R"("handoffId":"pending:S1")").size(), 1u) << "the second start sets no view";
  auto posts = to(server_, "POST", "/v1/sessions/S2:handoff");
  ASSERT_EQ(posts.size(), 1u);
  // "synced":true tells the server that the files went up first; the move without a sync above
  // lacks it.
  EXPECT_EQ(posts[0].body, R"({"session_id":"S2","to_side":"cloud","expected_control_epoch":4,"device_id":"d1","synced":true})");
  EXPECT_TRUE(d_.saw(R"({"event":"sync.event","data":{"kind":"done","session_id":"S2","handoff_id":null,"direction":"push",)"
                     R"("files_pushed":1,)"));
  EXPECT_EQ(read_file(cloud_.path() / "a.txt"), "local work");
  std::string status = d_.call("handoff.status");
  // Once H2 is known it takes the place of S2's pending entry, while S1 keeps its own because its
  // push has not ended.
  EXPECT_EQ(status.find("pending:S2"), std::string::npos) << status;
  EXPECT_NE(status.find("pending:S1"), std::string::npos) << status;
}

// A project with paths its sync leaves out (a file over the runner's limit, a script whose mode
// alone differs from the cloud's) still moves: the rest goes up, the handoff is posted, and the
// desktop is told what stayed behind.
TEST_F(HandoffE2e, AMoveWithPathsLeftOutGoesOnAndNamesThem) {
  authorize();
  write_file(tmp_ / "project" / "a.txt", "local work");
  // 2000 bytes against the limit of 1000 that the runner's welcome states below. The other two
  // files have 10 bytes each and fit.
  write_file(tmp_ / "project" / "big.bin", std::string(2000, 'b'));
  write_file(tmp_ / "project" / "run.sh", "#!/bin/sh\n");
  write_file(cloud_.path() / "run.sh", "#!/bin/sh\n");
  // Both modes are set outright, since the mode of a new file depends on the umask. With equal
  // contents, 0755 here against 0644 in the cloud is the only difference.
  fs::permissions(tmp_ / "project" / "run.sh", static_cast<fs::perms>(0755));
  fs::permissions(cloud_.path() / "run.sh", static_cast<fs::perms>(0644));
  session("S3", R"({"control_epoch":4,"project_id":"p1"})");
  server_.on("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[]})"));
  server_.on("POST", "/v1/sync/folders/f1/channel",
             Reply::json(200, R"({"channel_url":")" + server_.base_url() +
                                  R"(/ch","ticket":"tk","user_excludes":[],"filter_rules_version":"2","initial_upload":false})"));
  server_.on("POST", "/v1/sessions/S3:handoff", Reply::json(200, handoff_json("H3", "S3", "cloud", "requested")));
  server_.on("GET", "/v1/handoffs/H3", Reply::json(200, handoff_json("H3", "S3", "cloud", "requested")));
  testing_support::RunnerScript script;
  script.send_modes = true;
  script.welcome = R"({"type":"welcome","max_file_bytes":1000})";
  // Handed over before the start, so the limit is in place when the helper first connects.
  runner_.script(script);
  runner_.start();

  EXPECT_NE(d_.call("handoff.start", R"({"session_id":"S3","to_side":"cloud"})").find("pending:S3"), std::string::npos);
  ASSERT_TRUE(d_.saw(R"({"event":"handoff.event","data":{"kind":"updated","handoff":{"handoffId":"H3","sessionId":"S3",)"
                     R"("toSide":"cloud","status":"requested")", 20s))
      << d_.process().stderr_text();
  auto posts = to(server_, "POST", "/v1/sessions/S3:handoff");
  ASSERT_EQ(posts.size(), 1u);
  // Still "synced":true, although two of the three files stayed behind: paths left out do not
  // count as a failed sync.
  EXPECT_EQ(posts[0].body, R"({"session_id":"S3","to_side":"cloud","expected_control_epoch":4,"device_id":"d1","synced":true})");
  EXPECT_TRUE(d_.saw(R"({"event":"sync.event","data":{"kind":"done","session_id":"S3","handoff_id":null,"direction":"push",)"
                     R"("files_pushed":1,)"));
  // Each reason gets a notice of its own with its paths and their count, so run.sh and big.bin are
  // reported apart.
  EXPECT_TRUE(d_.saw(R"({"event":"sync.event","data":{"kind":"notice","sync_folder_id":"f1","code":"left_out_mode_differs",)"
                     R"("paths":["run.sh"],"count":1}})"));
  EXPECT_TRUE(d_.saw(R"({"event":"sync.event","data":{"kind":"notice","sync_folder_id":"f1","code":"left_out_too_large",)"
                     R"("paths":["big.bin"],"count":1}})"));
  EXPECT_EQ(read_file(cloud_.path() / "a.txt"), "local work");
  EXPECT_FALSE(fs::exists(cloud_.path() / "big.bin"));
  EXPECT_EQ(d_.call("handoff.status").find("pending:S3"), std::string::npos);
}

TEST_F(HandoffE2e, ExportWritesIndentedRecordsAndStampsTheReclaimedSession) {
  {
    // Written straight into the store of the running helper, which has to find the record there
    // when asked to export. The inner block closes this handle before the call.
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("handoff_reclaimed",
                           *json::parse(R"([{"sessionId":"S9","handoffId":null,"controlEpoch":2,"cloudLastSeq":1,)"
                                        R"("reclaimedAt":"2026-01-01T00:00:00.000Z","localOnly":1,"exportedAt":null}])")));
  }
  const fs::path out = tmp_ / "export.json";
  // S9 has no stored records, which is not an error: the count is 0 and the file is still written.
  EXPECT_EQ(d_.call("handoff.export", R"({"session_id":"S9","path":")" + out.string() + "\"}"), R"({"result":{"count":0}})");
  std::string text = read_file(out);
  // The export time differs from run to run, so the text is checked only up to it and again after
  // it.
  EXPECT_TRUE(text.starts_with("{\n  \"session_id\": \"S9\",\n  \"exported_at\": \"")) << text;
  EXPECT_NE(text.find("\n  \"cloud_last_seq\": 1,\n  \"records\": []\n}"), std::string::npos) << text;
  std::string status = d_.call("handoff.status");
  // S9 is the only reclaimed session, so a null left here would mean that the export did not stamp
  // it.
  EXPECT_EQ(status.find(R"("exportedAt":null)"), std::string::npos) << status;

  // The export does not create missing parent folders; a path below one fails with a store error.
  EXPECT_EQ(d_.call("handoff.export", R"({"session_id":"S9","path":")" + (tmp_ / "no" / "such" / "x.json").string() + "\"}"),
            R"({"error":{"code":"STORE","message":"local store: entity not found"}})");
}

}  // namespace
