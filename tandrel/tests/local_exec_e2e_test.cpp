// Local exec sessions through the real binary, the loopback fake server as the cloud and its
// runner: a granted session resumes at sign-in in its project's folder, and sign-out or the end
// of input closes its channel and ends its background job.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "granted_session_files.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/folders/grant.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::FakeWsPeer;
using testing_support::Reply;
using testing_support::TempDir;

using testing_support::process_gone;

// Launches the helper as a separate process on a prepared data folder and plays both the cloud's
// HTTP routes and the runner's end of the channel from the fixture's FakeServer. The constructor
// stores a grant for session s1 and sets the routes, start() launches the helper, the sign-in sets
// off the resumption, and accept() takes the new socket through ticket, hello and welcome.
// start_job() needs the peer that accept() returns. A test changes routes or the store before the
// sign-in when the resumption has to see the change. Stored results are read once the process has
// ended.
class LocalExecSessionsE2E : public ::testing::Test {
 protected:
  LocalExecSessionsE2E() {
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The grant is in the data folder before start() runs, so the first sign-in already finds s1
    // to resume; no test here has to authorize anything.
    testing_support::seed_granted_session(data_, work_);
    testing_support::serve_granted_session(server_);
    // The session's project folder is all the policy opens.
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project"}})"));
  }

  // Stops short of the sign-in, because the sign-in starts the resumption and a test may want its
  // own routes in place first. HOME lies in the temporary folder, so the helper does not work on
  // the home of whoever runs the test.
  std::unique_ptr<Desktop> start() {
    auto d = std::make_unique<Desktop>(std::map<std::string, std::string>{
        {"HOME", home_.string()}, {"SHELL", "/bin/sh"}, {"TANDREL_LOG", "info"}});
    d->init(data_, server_.base_url());
    return d;
  }
  // A close arrives as text too, as in "<closed 1001 shutdown>", so a test compares frames and
  // closes in the same way and notices a close where it expected a frame.
  std::string next_text(FakeWsPeer& peer, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testing_support::next_frame(peer, limit);
  }

  // The runner's side once the helper said hello; the hello is kept.
  std::shared_ptr<FakeWsPeer> accept(std::string& hello) {
    std::shared_ptr<FakeWsPeer> peer;
    // A socket on another path is dropped and the next one awaited. A null peer also ends the
    // loop, so a helper that does not connect for ten seconds fails the test instead of hanging
    // it; callers check the result for null.
    do {  // the forward connection of local runs opens beside it
      peer = server_.next_ws(std::chrono::seconds(10));
    } while (peer && peer->handshake().path() != "/exec");
    if (!peer) return peer;
    // The order is part of the check: the ticket is the first frame, the hello the second, and the
    // welcome goes out once both were read.
    EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
    hello = next_text(*peer);
    peer->send_text(R"({"type":"welcome","protocol":"zv-exec/1"})");
    return peer;
  }
  // A background job that writes its process id, then its result frame.
  std::string start_job(FakeWsPeer& peer) {
    const fs::path pid_file = tmp_ / "job.pid";
    // The shell writes its own id and then exec turns that same process into sleep, so the id in
    // the file is the job's. 600 seconds outlast the test by far: if the process is gone,
    // something ended it.
    peer.send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"echo $$ > )" +
                   pid_file.string() + R"(; exec sleep 600","run_in_background":true}})");
    // The result of a background job comes while the job still runs. It is read here so that the
    // next frame a test reads is the one it asks about, such as the close.
    std::string result = next_text(peer, std::chrono::seconds(10));
    EXPECT_NE(result.find(R"("type":"result")"), std::string::npos) << result;
    std::string pid;
    // The shell creates the file before echo fills it, so an empty first line counts as not ready
    // and the file is opened anew for the next try.
    EXPECT_TRUE(testing_support::eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(std::getline(in, pid)) && !pid.empty();
    }));
    return pid;
  }
  std::string channel_log() const { return testing_support::channel_log(data_); }

  // Counts by path whatever the method; a match adds 1 and a mismatch 0.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }

  // tmp_ has to stay first: the paths below are built from it, and members are initialized in the
  // order of their declaration.
  TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path home_ = tmp_ / "home";
  fs::path work_ = tmp_ / "work";
  FakeServer server_;
};

TEST_F(LocalExecSessionsE2E, ASignInResumesTheGrantAndSignOutClosesIt) {
  auto d = start();
  d->sign_in("tok", "u7");
  std::string hello;
  auto peer = accept(hello);
  ASSERT_TRUE(peer);
  auto h = json::parse(hello);
  ASSERT_TRUE(h) << hello;
  // The helper reports resolved paths, and the temporary folder may itself lie behind a link, so
  // the expected text is built from the canonical form.
  const std::string canon = fs::canonical(work_).string();
  EXPECT_EQ(h->find("type")->as_string(), "hello");
  EXPECT_EQ(json::to_string(*h->find("roots")), "[\"" + canon + "\"]");
  EXPECT_EQ(h->find("cwd")->as_string(), canon);
  EXPECT_EQ(h->find("session_id")->as_string(), "s1");
  EXPECT_EQ(h->find("device_id")->as_string(), "dev-1");
  EXPECT_FALSE(h->find("extra_dirs"));
  EXPECT_EQ(requests_to("/v1/projects/p1"), 0u);  // no extra directories stored: not asked
  ASSERT_TRUE(d->saw(R"({"event":"local_exec.event","data":{"kind":"state","session_id":"s1","state":"connected")"));
  EXPECT_TRUE(testing_support::eventually(
      [&] { return channel_log().find("started=1 skipped_dead=0 skipped_stale=0") != std::string::npos; }))
      << channel_log();
  const std::string pid = start_job(*peer);
  // Without this check a job that had never run would pass as ended further down.
  ASSERT_FALSE(process_gone(pid));

  EXPECT_EQ(d->call("auth.clear"), R"({"result":{}})");
  // 1001 is WebSocket's "going away" code. The runner is told of a shutdown, while the desktop's
  // event gives signed_out as the reason.
  EXPECT_EQ(next_text(*peer), "<closed 1001 shutdown>");
  EXPECT_TRUE(d->saw(R"("session_id":"s1","state":"stopped","reason":"signed_out")"));
  EXPECT_TRUE(testing_support::eventually([&] { return process_gone(pid); }));
  // A null peer is the wanted result here, so a good run waits out the full 300 ms.
  EXPECT_EQ(server_.next_ws(std::chrono::milliseconds(300)), nullptr);  // nothing reconnects
  d->process().close_stdin();
  EXPECT_EQ(d->process().wait(), 0);
}

TEST_F(LocalExecSessionsE2E, TheEndOfInputClosesTheChannelAndEndsItsJobs) {
  auto d = start();
  d->sign_in("tok", "u7");
  std::string hello;
  auto peer = accept(hello);
  ASSERT_TRUE(peer);
  const std::string pid = start_job(*peer);
  d->process().close_stdin();
  // No sign-out comes first: closing the helper's input is enough for the runner to get the same
  // close frame as after auth.clear.
  EXPECT_EQ(next_text(*peer), "<closed 1001 shutdown>");
  EXPECT_EQ(d->process().wait(), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return process_gone(pid); }));
}

// The grants of an older helper: the sign-in defers the resumption, the policy task migrates
// them into the machine policy, and then the session resumes with the machine's id in its hello.
TEST_F(LocalExecSessionsE2E, StoredGrantsAreMigratedBeforeTheSessionResumes) {
  {
    // The scope closes this handle before start() lets the helper open the same database. Removing
    // the mark makes the seeded store look like one whose grants were not migrated yet.
    auto opened = store::Store::open(data_ / "helper.sqlite3");
    ASSERT_TRUE(opened && opened->remove("local_exec.policy_migrated"));
  }
  // The ids in this path come from the two answers below: /v1/me gives w1, and /v1/machines pairs
  // the seeded device dev-1 with m1.
  const std::string policy_path = "/v1/workspaces/w1/machines/m1/policy";
  server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
  server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"dev-1","machine_id":"m1"}]})"));
  server_.on("PATCH", policy_path,
             Reply::json(200, R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":[")" + work_.string() +
                                  R"("],"sensitive_paths_mode":"deny"})"));
  // The open answer carries the machine policy, which gives the hello its roots.
  server_.on("POST", "/v1/sessions/s1/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                  R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project"}})"));
  auto d = start();
  d->sign_in("tok", "u7");
  std::string hello;
  auto peer = accept(hello);
  ASSERT_TRUE(peer);
  // No polling is needed: the channel exists by now, and the deferral came before the resumption
  // that opened it.
  EXPECT_NE(channel_log().find("event=resume_all deferred=policy_migration"), std::string::npos) << channel_log();
  std::string patch;
  for (const auto& r : server_.requests()) {
    // The last matching PATCH stays; if there was none, patch is empty and the comparison below
    // fails.
    if (r.method == "PATCH" && r.path() == policy_path) patch = r.body;
  }
  // The folder goes out as work_.string(), whereas the hello's roots are compared with the
  // canonical path. The two differ where the temporary folder lies behind a link.
  EXPECT_EQ(patch, R"({"workspace_id":"w1","machine_id":"m1","exec_enabled":true,"exec_scope":"custom","exec_roots":[")" +
                       work_.string() + R"("]})");
  auto h = json::parse(hello);
  ASSERT_TRUE(h) << hello;
  EXPECT_EQ(h->find("machine_id")->as_string(), "m1");
  EXPECT_EQ(json::to_string(*h->find("roots")), "[\"" + fs::canonical(work_).string() + "\"]");
  EXPECT_TRUE(testing_support::eventually(
      [&] { return channel_log().find("started=1 skipped_dead=0 skipped_stale=0") != std::string::npos; }));
  d->process().close_stdin();
  EXPECT_EQ(next_text(*peer), "<closed 1001 shutdown>");
  EXPECT_EQ(d->process().wait(), 0);
  auto reopened = store::Store::open(data_ / "helper.sqlite3");
  ASSERT_TRUE(reopened);
  auto mark = reopened->get<bool>("local_exec.policy_migrated");
  // Three things are checked in turn: the read worked, a value is stored, and that value is true.
  EXPECT_TRUE(mark && *mark && **mark);
}

// The desktop's starts: refusals keep a running channel, a start with the same folder and
// scope keeps it, and sessions that are gone or still being created are told apart.
TEST_F(LocalExecSessionsE2E, StartRefusalsLeaveTheRunningChannelAlone) {
  const auto session = [&](const std::string& id, const std::string& members) {
    server_.on("GET", "/v1/sessions/" + id, Reply::json(200, R"({"session":{)" + members + "}}"));
  };
  // The state of s1 that allows a start. The first two sessions below differ from it in the site
  // or the device, the third in its project p9, for which the folder list has no entry.
  const std::string ok = R"("project_id":"p1","state":"running","tool_exec_site":"local_device","exec_device_id":"dev-1")";
  session("s-other-site", R"("project_id":"p1","tool_exec_site":"cloud","exec_device_id":"dev-1")");
  session("s-other-device", R"("project_id":"p1","tool_exec_site":"local_device","exec_device_id":"dev-2")");
  session("s-no-folder", R"("project_id":"p9","tool_exec_site":"local_device","exec_device_id":"dev-1")");
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  auto d = start();
  d->sign_in("tok", "u7");
  std::string hello;
  auto peer = accept(hello);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(d->saw(R"("session_id":"s1","state":"connected")"));

  const auto start_of = [&](const std::string& id) { return d->call("local_exec.start", R"({"session_id":")" + id + "\"}"); };
  struct Case {
    std::string id, reply;
  };
  const Case cases[] = {
      {"s-other-site",
       R"({"error":{"code":"CONFLICT","message":"session does not execute on a local device","details":{"reason":"not_local_exec"}}})"},
      {"s-other-device",
       R"({"error":{"code":"CONFLICT","message":"session executes on another device","details":{"reason":"not_exec_device"}}})"},
      {"s-no-folder",
       R"({"error":{"code":"LOCAL_EXEC_NEED_FOLDER","message":"choose a local folder","details":{"project_id":"p9","reason":"no_record"}}})"},
      {"s-gone", R"({"error":{"code":"NOT_FOUND","message":"session not found"}})"},
      {"pending-x",
       R"({"error":{"code":"LOCAL_EXEC_PENDING","message":"session is still being created","details":{"reason":"session_not_ready"}}})"},
  };
  // One helper answers all the cases while the channel of s1 stays open, so a refusal that
  // disturbed that channel would show in the checks further down.
  for (const Case& c : cases) EXPECT_EQ(start_of(c.id), c.reply) << c.id;
  // The pending session is refused without asking the server about it.
  EXPECT_EQ(requests_to("/v1/sessions/pending-x"), 0u);

  // The running session: the same folder and scope answer from it; archived is refused.
  const std::size_t opens = requests_to("/v1/sessions/s1/local-exec:channel");
  EXPECT_TRUE(start_of("s1").starts_with(R"({"result":{"session_id":"s1","scope":"project","state":"connected")"));
  session("s1", R"("project_id":"p1","state":"archived","tool_exec_site":"local_device","exec_device_id":"dev-1")");
  EXPECT_EQ(start_of("s1"),
            R"({"error":{"code":"CONFLICT","message":"session archived","details":{"reason":"session_archived"}}})");
  // Neither the repeated start nor the refused one opened another channel.
  EXPECT_EQ(requests_to("/v1/sessions/s1/local-exec:channel"), opens);
  // The pong has to be the very next frame, so it also shows that no close was sent before it.
  peer->send_text(R"({"type":"ping"})");
  EXPECT_TRUE(next_text(*peer).starts_with(R"({"type":"pong")"));  // still served
  session("s1", ok);

  d->process().close_stdin();
  EXPECT_EQ(d->process().wait(), 0);
  auto reopened = store::Store::open(data_ / "helper.sqlite3");
  ASSERT_TRUE(reopened);
  auto grant = reopened->get<local_exec::Grant>("local_exec.grant.s1");
  ASSERT_TRUE(grant && *grant);
  // The refusal still leaves its trace in the store: the grant is marked dead although the running
  // channel was kept.
  EXPECT_EQ((*grant)->dead, "session_archived");
}

}  // namespace
