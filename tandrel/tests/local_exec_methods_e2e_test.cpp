// The "local_exec." methods through the real binary against the loopback fake server: names and
// params, answers of an idle service, preparing and starting a session that needs a folder,
// choosing folders and extra folders, grants, and the machine policy change.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "channel_e2e.h"
#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/store.h"
#include "loopback_port.h"
#include "registered_machine.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::TempDir;

using channel_e2e::ChannelE2E;
using testing_support::kDevice;
using testing_support::kSession;

// Calls the helper's methods as the desktop would and compares the answers with literal JSON, so
// key order and wording are part of what is tested. LocalExecE2E starts a helper that is not
// signed in; sign_in() registers it as device d1, and the tests then change the fake server's
// routes to move the cloud into another state and read what was asked of it through to().
// Discovery starts with a sign-in that finds the device registered, which is why some tests sign
// in twice. The last two tests use the ChannelE2E fixture, where a session's channel is open and
// frames go through peer_.
std::string error(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("}})";
}

class LocalExecE2E : public ::testing::Test {
 protected:
  LocalExecE2E() {
    fs::create_directories(home());
    server_.on("POST", "/v1/devices", Reply::json(201, kDevice));
    server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
    server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"d1","machine_id":"m1"}]})"));
    // The empty folder list is what leaves project p1 without a folder until a test chooses one
    // through set_workdir or authorize.
    server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
    server_.on("GET", "/v1/sessions/s1", Reply::json(200, kSession));
    d_ = std::make_unique<Desktop>(std::map<std::string, std::string>{{"HOME", home().string()}});
    // The helper is running when the constructor ends, but signed out, so a test can still set
    // routes before its own sign-in.
    d_->init(tmp_.path() / "data", server_.base_url());
  }
  fs::path home() const { return tmp_.path() / "home"; }
  // The registration follows the sign-in and its answer has to name d1, the device that the
  // /v1/machines route pairs with machine m1. The policy paths in the tests are built on that
  // pair.
  void sign_in() {
    d_->sign_in("tok", "u1");
    ASSERT_TRUE(d_->call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")"));
  }
  // Returns copies in the order of the server's record. The result does not grow with later
  // requests, so code that waits for one calls this again in its condition.
  std::vector<RecordedRequest> to(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method && r.path() == path) out.push_back(r);
    }
    return out;
  }

  // The order matters at the end of a test: members go in reverse, so the helper's handle goes
  // first, then the server, and the folder with the helper's data last.
  TempDir tmp_;
  FakeServer server_;
  std::unique_ptr<Desktop> d_;
};

TEST_F(LocalExecE2E, NamesParamsAndTheAnswersOfAnIdleService) {
  struct Case {
    std::string method, params, reply;
  };
  // Method names match exactly: a capital letter or a trailing blank makes them unknown. Params
  // may also be an array read by position, so "[]" lacks its one element and two elements are too
  // many, while status takes null or any array shown here. The port limits are tried from both
  // sides: 1023 and 65536 fail the range check, while 1024 and 65535 pass it and stop at
  // SIGNED_OUT, which shows that the params are checked before the sign-in.
  const Case cases[] = {
      {"local_exec.Start", R"({"session_id":"s"})", error("METHOD_NOT_FOUND", "unknown method local_exec.Start")},
      {"local_exec.start ", R"({"session_id":"s"})", error("METHOD_NOT_FOUND", "unknown method local_exec.start ")},
      {"local_exec.start", "[]", error("INVALID_ARGUMENT", "invalid length 0, expected struct P with 1 element")},
      {"local_exec.start", R"(["a","b"])", error("INVALID_ARGUMENT", "invalid length 2, expected fewer elements in array")},
      {"local_exec.start", "", error("INVALID_ARGUMENT", "missing field `session_id`")},
      {"local_exec.start", "null", error("INVALID_ARGUMENT", "invalid type: null, expected struct P")},
      {"local_exec.status", "null", R"({"result":{"sessions":[]}})"},
      {"local_exec.status", "[1,2]", R"({"result":{"sessions":[]}})"},
      {"local_exec.reconnect", R"("x")", R"({"result":{"kicked":0,"started":0}})"},
      {"local_exec.cancel", R"({"session_id":"idle"})", R"({"result":{"cancelled":0,"background_killed":0}})"},
      {"local_exec.cancel", R"({"session_id":"idle","request_id":"r1","kill_background":true})",
       R"({"result":{"cancelled":0,"background_killed":0}})"},
      {"local_exec.revoke", R"({"session_id":"never"})", R"({"result":{}})"},
      {"local_exec.set_workdir", R"({"project_id":"p1","path":"rel/dir"})", error("INVALID_ARGUMENT", "path must be absolute")},
      {"local_exec.add_dir", R"({"project_id":"p1","path":"rel"})", error("INVALID_ARGUMENT", "path must be absolute")},
      {"local_exec.authorize", R"({"session_id":"s1","scope":"Machine"})",
       error("INVALID_ARGUMENT", "scope must be project or machine")},
      {"local_exec.authorize", R"({"session_id":"s1","scope":""})",
       error("INVALID_ARGUMENT", "scope must be project or machine")},
      {"local_exec.authorize", R"({"session_id":"s1","path":"rel"})", error("INVALID_ARGUMENT", "path must be absolute")},
      {"local_exec.confirm_answer", R"({"id":"c9","allow":true})", error("NOT_FOUND", "confirm expired or unknown")},
      {"local_exec.list_dirs", R"({"project_id":"p9"})", R"({"result":{"project_id":"p9","dirs":[]}})"},
      {"local_exec.preview_restart", R"({"session_id":"","port":3000})", error("INVALID_ARGUMENT", "session_id is required")},
      {"local_exec.preview_restart", R"({"session_id":"s1","port":1023})",
       error("INVALID_ARGUMENT", "port must be between 1024 and 65535")},
      {"local_exec.preview_restart", R"({"session_id":"s1","port":65536})",
       error("INVALID_ARGUMENT", "port must be between 1024 and 65535")},
      {"local_exec.preview_restart", R"({"session_id":"s1","port":1024})", error("SIGNED_OUT", "not signed in")},
      {"local_exec.preview_restart", R"({"session_id":"s1","port":65535,"wait_seconds":1})",
       error("SIGNED_OUT", "not signed in")},
      {"local_exec.policy_set", R"({"exec_roots":["relative"]})",
       error("INVALID_ARGUMENT", "exec_roots must be absolute paths")},
  };
  for (const auto& c : cases) EXPECT_EQ(d_->call(c.method, c.params), c.reply) << c.method << " " << c.params;
  // Covers the successful answers in the table as well: an idle status, reconnect, cancel or
  // revoke asks the server nothing while signed out.
  EXPECT_TRUE(server_.requests().empty()) << "every refusal came before the server";
}

TEST_F(LocalExecE2E, ASessionThatNeedsAFolder) {
  sign_in();
  // The policy cannot be read: prepare still answers, and the policy is tried again later.
  server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(503, R"({"code":"UNAVAILABLE"})"));
  // A policy that cannot be read is reported as policy_known false and does not turn the answer
  // into an error. The missing folder is reported on its own, with no_record as the reason.
  EXPECT_EQ(d_->call("local_exec.prepare", R"({"session_id":"s1"})"),
            R"({"result":{"session_id":"s1","project_id":"p1","standalone":false,"roots":[],"machine_roots":["~","/"],)"
            R"("granted_scope":null,"granted":false,"policy_known":false,"needs_folder":true,)"
            R"("needs_folder_reason":"no_record","device_id":"d1","exec_here":true,"sends_claude_md":false}})");
  // The count is taken after prepare answered, because its own read is included. The check below
  // then waits for a larger count with no further call from the desktop.
  const std::size_t asked = to("GET", "/v1/workspaces/w1/machines/m1/policy").size();
  EXPECT_GE(asked, 1u);
  EXPECT_TRUE(eventually([&] { return to("GET", "/v1/workspaces/w1/machines/m1/policy").size() > asked; }, std::chrono::seconds(10)))
      << "the background retry asks again";

  // Prepare reported the missing folder as a plain field; start makes an error of it, with the
  // same reason in its details.
  EXPECT_EQ(d_->call("local_exec.start", R"({"session_id":"s1"})"),
            R"({"error":{"code":"LOCAL_EXEC_NEED_FOLDER","message":"choose a local folder",)"
            R"("details":{"project_id":"p1","reason":"no_record"}}})");
  EXPECT_TRUE(to("POST", "/v1/sessions/s1/local-exec:channel").empty()) << "no standby connection";

  // A session the server no longer has: the error without its null details.
  server_.on("GET", "/v1/sessions/gone",
             Reply::json(404, R"({"code":"NOT_FOUND","message":"no such session","details":null})"));
  // The message is the helper's own: the server's "no such session" does not reach the desktop.
  EXPECT_EQ(d_->call("local_exec.start", R"({"session_id":"gone"})"), error("NOT_FOUND", "session not found"));
}

TEST_F(LocalExecE2E, FoldersAndExtraFolders) {
  sign_in();
  fs::create_directories(home() / "work");
  fs::create_directories(home() / "extra");
  // push() queues an answer for one request, whereas on() sets a standing one. The 409 means that
  // the server creates no replica.
  server_.push("POST", "/v1/projects/p1/replicas", Reply::json(409, R"({"code":"CONFLICT"})"));
  // The conflict shows in the answer only as a null replica_id, and the path comes back shortened
  // with "~" for the home folder.
  EXPECT_EQ(d_->call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + (home() / "work").string() + "\"}"),
            R"({"result":{"project_id":"p1","path":"~/work","replica_id":null}})");
  auto posted = to("POST", "/v1/projects/p1/replicas");
  ASSERT_EQ(posted.size(), 1u);
  // The comparison stops at path_hash, since the value behind it depends on the temporary folder's
  // path.
  EXPECT_TRUE(posted[0].body.starts_with(R"({"project_id":"p1","machine_id":"m1","mode":"local_only","path_hash":")"))
      << posted[0].body;
  // The folder stays chosen: the session now has its roots.
  server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  // No call in this test authorizes s1. Once the folder is known and the policy enables execution,
  // the session counts as granted, with the machine scope.
  const std::string prepared = d_->call("local_exec.prepare", R"({"session_id":"s1"})");
  EXPECT_NE(prepared.find(R"("roots":["~/work"],"machine_roots":["~","/"],"granted_scope":"machine","granted":true,)"
                          R"("policy_known":true,"needs_folder":false,)"),
            std::string::npos)
      << prepared;

  server_.on("POST", "/v1/projects/p1/sources", Reply::json(201, R"({"source_id":"src-1"})"));
  const std::string added =
      d_->call("local_exec.add_dir", R"({"project_id":"p1","path":")" + (home() / "extra").string() + "\"}");
  ASSERT_TRUE(added.starts_with(R"({"result":{"project_id":"p1","source_id":"src-1")")) << added;
  // The text is kept as a whole, so that the list after the failed removal can be compared with it
  // byte for byte.
  const std::string listed = d_->call("local_exec.list_dirs", R"({"project_id":"p1"})");
  EXPECT_NE(listed.find(R"("source_id":"src-1")"), std::string::npos) << listed;

  // The server cannot remove it: the folder is put back and the failure answered.
  server_.push("DELETE", "/v1/projects/p1/sources/src-1", Reply::json(503, R"({"code":"UNAVAILABLE","message":"down"})"));
  // Only the start of the error is compared; the check below matters more, because the folder has
  // to be listed exactly as before.
  EXPECT_TRUE(d_->call("local_exec.remove_dir", R"({"project_id":"p1","source_id":"src-1"})")
                  .starts_with(R"({"error":{"code":"UNAVAILABLE")"));
  EXPECT_EQ(d_->call("local_exec.list_dirs", R"({"project_id":"p1"})"), listed);
  // Already gone on the server: fine.
  server_.push("DELETE", "/v1/projects/p1/sources/src-1", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  // A 404 means that the wanted state is already reached, so the removal succeeds and the local
  // entry goes too.
  EXPECT_EQ(d_->call("local_exec.remove_dir", R"({"project_id":"p1","source_id":"src-1"})"),
            R"({"result":{"project_id":"p1","source_id":"src-1"}})");
  EXPECT_EQ(d_->call("local_exec.list_dirs", R"({"project_id":"p1"})"), R"({"result":{"project_id":"p1","dirs":[]}})");
}

TEST_F(LocalExecE2E, PolicyChangesGoOutInTheirFixedOrder) {
  sign_in();
  server_.on("PATCH", "/v1/workspaces/w1/machines/m1/policy",
             Reply::json(200, R"({"exec_enabled":false,"dispatch_enabled":true})"));
  // The members are given as dispatch_enabled, exec_scope, exec_enabled, in another order than the
  // one expected in the request, and one of them is null.
  const std::string reply =
      d_->call("local_exec.policy_set", R"({"dispatch_enabled":true,"exec_scope":null,"exec_enabled":false})");
  ASSERT_TRUE(reply.starts_with(R"({"result":{"machine_id":"m1",)")) << reply;
  EXPECT_NE(reply.find(R"("exec_enabled":false)"), std::string::npos) << reply;
  auto patched = to("PATCH", "/v1/workspaces/w1/machines/m1/policy");
  ASSERT_EQ(patched.size(), 1u);
  // The ids come first, then exec_enabled before dispatch_enabled, whatever order the caller used.
  // The null exec_scope is left out instead of being sent as null.
  EXPECT_EQ(patched[0].body, R"({"workspace_id":"w1","machine_id":"m1","exec_enabled":false,"dispatch_enabled":true})");
  // Off now: a preview restart is refused without asking anything.
  EXPECT_EQ(d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":3000})"),
            R"({"result":{"port":3000,"status":"failed","failure":"unsupported_session",)"
            R"("message":"Running commands is turned off on this computer"}})");
}

// A grant of the session's project folder, stored with its keys; the session starts. Switching
// execution off stops its channel, switching it on again brings it back in the background.
TEST_F(LocalExecE2E, AuthorizeStoresTheGrantAndThePolicySwitchStopsAndResumes) {
  sign_in();
  fs::create_directories(home() / "work");
  // The server refuses the replica here as well, and the authorization has to succeed all the
  // same.
  server_.on("POST", "/v1/projects/p1/replicas", Reply::json(501, R"({"code":"NOT_IMPLEMENTED"})"));
  server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  // The first lookup of this computer's identity starts the policy task; with no grant stored
  // yet it only reads the policy, and there is nothing left to migrate. A grant stored after
  // that is no reason to hold back a resumption.
  const std::string policy = d_->call("local_exec.policy");
  ASSERT_TRUE(policy.starts_with(R"({"result":{)")) << policy;
  // One read belongs to the call above and the other to the task, hence two. Storing the grant
  // before the task has looked could give it something to migrate, and the resumption checked
  // further down might then be held back.
  ASSERT_TRUE(eventually([&] { return to("GET", "/v1/workspaces/w1/machines/m1/policy").size() >= 2; }))
      << "the policy task reads the policy too";
  // The test does not take the socket or send a welcome. It follows the session by counting the
  // POSTs to this route.
  server_.on("POST", "/v1/sessions/s1/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-1"})"));
  const std::string status = d_->call(
      "local_exec.authorize", R"({"session_id":"s1","scope":"project","path":")" + (home() / "work").string() + "\"}");
  ASSERT_TRUE(status.starts_with(R"({"result":{"session_id":"s1","scope":"project",)")) << status;
  {
    // The helper is still running, so this is a second handle on its database; the scope closes it
    // before the test goes on.
    auto st = store::Store::open(tmp_.path() / "data/helper.sqlite3");
    ASSERT_TRUE(st.has_value());
    auto grant = st->get<json::Value>("local_exec.grant.s1");
    ASSERT_TRUE(grant && *grant);
    const std::string text = json::to_string(**grant);
    const std::string work = fs::canonical(home() / "work").string();
    // The expected text ends at granted_at because the time that follows changes from run to run.
    // Both roots and workdir hold the canonical path, not the one passed in.
    EXPECT_TRUE(text.starts_with(R"({"session_id":"s1","project_id":"p1","scope":"project","roots":[")" + work +
                                 R"("],"granted_at":)"))
        << text;
    EXPECT_NE(text.find(R"("workdir":")" + work + R"(","last_active_at":)"), std::string::npos) << text;
    EXPECT_EQ(text.find("dead"), std::string::npos) << text;
  }
  // Counts anew at each call, as the polling below needs.
  auto channels = [&] { return to("POST", "/v1/sessions/s1/local-exec:channel").size(); };
  ASSERT_TRUE(eventually([&] { return channels() >= 1; }));

  server_.on("PATCH", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":false})"));
  ASSERT_TRUE(d_->call("local_exec.policy_set", R"({"exec_enabled":false})").starts_with(R"({"result":)"));
  bool told = false;
  // Other events may come first, such as earlier states of the same session, so the loop reads on
  // until one has both the session and the reason. Running out of events fails the assertion and
  // ends the loop.
  while (!told) {
    auto e = d_->next_event(R"({"event":"local_exec.event")");
    ASSERT_TRUE(e) << "the desktop hears that the session stopped";
    told = e->find(R"("session_id":"s1")") != std::string::npos &&
           e->find(R"("state":"stopped","reason":"exec_disabled")") != std::string::npos;
  }
  // The stopped session leaves the status list, while its grant stays stored; the resumption below
  // relies on that.
  EXPECT_EQ(d_->call("local_exec.status"), R"({"result":{"sessions":[]}})");
  // Taken once the session has stopped, so that a higher count can only come from an open after
  // this point.
  const std::size_t before = channels();
  server_.on("PATCH", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  ASSERT_TRUE(d_->call("local_exec.policy_set", R"({"exec_enabled":true})").starts_with(R"({"result":)"));
  EXPECT_TRUE(eventually([&] { return channels() > before; }, std::chrono::seconds(10)))
      << "resumed in the background\n" << d_->process().stderr_text();

  // The server no longer has the session: the start fails and the grant is marked dead.
  server_.on("GET", "/v1/sessions/s1", Reply::json(404, R"({"code":"NOT_FOUND","message":"gone"})"));
  // The channel may be running again at this time. The start still asks the server for the session
  // and learns that it is gone.
  EXPECT_TRUE(d_->call("local_exec.start", R"({"session_id":"s1"})").starts_with(R"({"error":{"code":"NOT_FOUND")"));
  auto st = store::Store::open(tmp_.path() / "data/helper.sqlite3");
  ASSERT_TRUE(st.has_value());
  auto grant = st->get<json::Value>("local_exec.grant.s1");
  ASSERT_TRUE(grant && *grant);
  // The grant is kept and marked, not deleted: the record that had no dead key earlier now carries
  // the reason.
  EXPECT_NE(json::to_string(**grant).find(R"("dead":"session_gone")"), std::string::npos) << json::to_string(**grant);
}

// The discovery listing as the cloud runner's view of this computer: a session listed for
// dispatch gets a machine-level channel, which closes once the session is archived.
TEST_F(LocalExecE2E, DiscoveredDispatchSessionsGetAMachineLevelChannel) {
  server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  // With this route answering 404, the exec-sessions listing below is where the helper learns of
  // x1.
  server_.on("POST", "/machine/v1/session-changes", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  server_.on("POST", "/v1/sessions/x1/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-1"})"));
  // The same listing again and again (long-polls answered at once) until the test changes it.
  server_.on("POST", "/machine/v1/exec-sessions",
             Reply::json(200, R"({"sessions":[{"session_id":"x1","state":"idle","roles":["dispatch"]}],"digest":"a"})"));
  // The first sign-in registers the device. The routes above are set before it, so whatever
  // discovery asks first is already answered.
  sign_in();
  d_->sign_in("tok", "u1");  // registered now: this sign-in learns the machine and starts discovery

  std::shared_ptr<testing_support::FakeWsPeer> peer;
  // The assertion inside the loop ends the test if ten seconds pass without any socket, so the
  // loop cannot run on without end.
  while (!peer) {
    auto next = server_.next_ws(std::chrono::seconds(10));
    ASSERT_TRUE(next) << d_->process().stderr_text();
    if (next->handshake().path() == "/exec") peer = next;  // not the run-event forwarding
  }
  auto ticket = peer->next();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->data, R"({"ticket":"tk-1"})");
  auto hello = peer->next();
  ASSERT_TRUE(hello);
  // x1 is listed without a project, so it works in a folder of its own under the data folder.
  // fs::canonical needs an existing path, so the helper must have made that folder by the time its
  // hello arrives.
  const fs::path cwd = fs::canonical(tmp_.path() / "data/harness/chats/x1");
  // The parts are looked up one by one, since other members may stand between them. The
  // std::string wrappers give the braced list a single element type, which the loop needs.
  for (const std::string& part : {std::string(R"("session_id":"x1","device_id":"d1",)"),
                                  R"("cwd":")" + cwd.string() + "\"", std::string(R"("machine_id":"m1")"),
                                  std::string(R"("supported_protocols":["zv-exec/1","zv-exec/2"],"roles":["dispatch"])")}) {
    EXPECT_NE(hello->data.find(part), std::string::npos) << part << " in " << hello->data;
  }
  peer->send_text(R"({"type":"welcome"})");
  // Like the loop above, but it answers null after ten seconds without a socket and leaves the
  // check to the caller.
  auto next_exec_ws = [&] {
    std::shared_ptr<testing_support::FakeWsPeer> found;
    while (!found) {
      auto next = server_.next_ws(std::chrono::seconds(10));
      if (!next) break;
      if (next->handshake().path() == "/exec") found = next;
    }
    return found;
  };
  // Skips frames that come before the close. A try ends with a message or after a second of
  // silence, so 20 tries take about 20 seconds at most, and a peer that stays open gives false.
  auto closes = [](testing_support::FakeWsPeer& p) {
    for (int i = 0; i < 20; ++i) {
      auto m = p.next(std::chrono::seconds(1));
      if (m && m->kind == testing_support::FakeWsPeer::Message::Closed) return true;
    }
    return false;
  };
  // The same listing again changes nothing.
  const std::size_t polls = to("POST", "/machine/v1/exec-sessions").size();
  // Waits for two more polls, so that the unchanged listing has been answered again before the
  // opens are counted.
  ASSERT_TRUE(eventually([&] { return to("POST", "/machine/v1/exec-sessions").size() >= polls + 2; },
                         std::chrono::seconds(15)));
  // Still the one open from the start: a repeated listing does not restart the channel.
  EXPECT_EQ(to("POST", "/v1/sessions/x1/local-exec:channel").size(), 1u);

  // Listed with one more role: the channel is restarted with it.
  server_.on("POST", "/machine/v1/exec-sessions",
             Reply::json(200, R"({"sessions":[{"session_id":"x1","state":"idle","roles":["mcp","dispatch"]}],"digest":"c"})"));
  // The old channel has to close before the test looks for the new one, so the role change shows
  // as a restart and not as a second channel beside the first.
  EXPECT_TRUE(closes(*peer));
  auto again = next_exec_ws();
  ASSERT_TRUE(again);
  // The first frame on the new socket is the ticket again; the hello follows it.
  ASSERT_TRUE(again->next());
  auto rehello = again->next();
  ASSERT_TRUE(rehello);
  // The listing gave "mcp" first, but the hello names "dispatch" first: the roles do not keep the
  // order of the listing.
  EXPECT_NE(rehello->data.find(R"("roles":["dispatch","mcp"])"), std::string::npos) << rehello->data;
  again->send_text(R"({"type":"welcome"})");

  // Archived now: its channel is closed.
  server_.on("POST", "/machine/v1/exec-sessions",
             Reply::json(200, R"({"sessions":[{"session_id":"x1","state":"archived","roles":["dispatch"]}],"digest":"b"})"));
  EXPECT_TRUE(closes(*again));
}

// A busy session listed for this computer whose project has no folder here waits on a standby
// connection; choosing the folder starts it for real.
TEST_F(LocalExecE2E, ChoosingTheFolderStartsTheSessionThatWaitedOnStandby) {
  server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  server_.on("POST", "/machine/v1/session-changes", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  // Choosing the folder must start the session even though the server refuses to record the
  // replica.
  server_.on("POST", "/v1/projects/p1/replicas", Reply::json(409, R"({"code":"CONFLICT"})"));
  // The first open is the standby one: the server echoes its mark; the real start follows.
  const std::string open = R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-1")";
  // The pushed answer serves the first open only, and the standing one below serves the opens
  // after it. If both were standing, the later one would take the place of the first.
  server_.push("POST", "/v1/sessions/s1/local-exec:channel", Reply::json(200, open + R"(,"standby":"needs_folder"})"));
  server_.on("POST", "/v1/sessions/s1/local-exec:channel", Reply::json(200, open + "}"));
  server_.on("POST", "/machine/v1/exec-sessions",
             Reply::json(200, R"({"sessions":[{"session_id":"s1","state":"running","roles":["exec"],"project_id":"p1"}],"digest":"a"})"));
  sign_in();
  d_->sign_in("tok", "u1");  // registered now: discovery starts
  auto next_exec_ws = [&] {
    std::shared_ptr<testing_support::FakeWsPeer> peer;
    while (!peer) {
      auto next = server_.next_ws(std::chrono::seconds(10));
      if (!next) return peer;
      if (next->handshake().path() == "/exec") peer = next;
    }
    return peer;
  };
  // Joins whatever files lie in the log folder, so the test need not know their names. The order
  // of the files is not fixed, so this suits a search for one line and not a check of sequence.
  auto channel_log = [&] {
    std::string log;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "data/logs")) {
      std::ifstream in(e.path());
      log.append(std::istreambuf_iterator<char>(in), {});
    }
    return log;
  };
  auto standby = next_exec_ws();
  ASSERT_TRUE(standby) << d_->process().stderr_text() << channel_log();
  ASSERT_TRUE(standby->next());  // the ticket
  auto hello = standby->next();
  ASSERT_TRUE(hello);
  // A standby hello offers no roots, as there is no folder to work in yet, and carries the standby
  // member. The real hello further down is told apart by a cwd and by the lack of that member.
  EXPECT_NE(hello->data.find(R"("roots":[],)"), std::string::npos) << hello->data;
  EXPECT_NE(hello->data.find(R"("standby":)"), std::string::npos) << hello->data;
  standby->send_text(R"({"type":"welcome"})");

  fs::create_directories(home() / "work");
  // This call is the one thing that changes: the listing still shows the same session, so the new
  // channel comes from the choice of the folder.
  ASSERT_TRUE(d_->call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + (home() / "work").string() + "\"}")
                  .starts_with(R"({"result":)"));
  auto real = next_exec_ws();
  ASSERT_TRUE(real) << d_->process().stderr_text();
  // This is the ticket; the hello is the second frame, as on the standby socket.
  ASSERT_TRUE(real->next());
  auto started = real->next();
  ASSERT_TRUE(started);
  const std::string work = fs::canonical(home() / "work").string();
  EXPECT_NE(started->data.find(R"("cwd":")" + work + "\""), std::string::npos) << started->data;
  EXPECT_EQ(started->data.find(R"("standby":)"), std::string::npos) << started->data;
  // Ties the second channel to its cause: the log has to say that the standby session was started
  // because its folder was chosen.
  EXPECT_NE(channel_log().find("session=s1 event=standby folder_chosen start"), std::string::npos) << channel_log();
}

// A server that a cloud session started with a command, stopped, is started again on the
// desktop's request; the relaunch is the session's own command, listening on its port.
TEST_F(ChannelE2E, AStoppedServerIsRestartedOnRequest) {
  // The port is picked while free and given to the script as its argument, so that tests on one
  // machine need not share a fixed number.
  const std::uint16_t port = testing_support::free_loopback_port();
  // The script writes its process id into its working folder, so a relaunch there overwrites the
  // old id. SO_REUSEADDR lets the relaunch bind the port soon after the first server died. "up" is
  // printed after listen() and flushed at once, so whoever sees it can already connect. The script
  // does not call accept(): the listen backlog is enough for a connection check to succeed.
  testing_support::write_file(work_ / "srv.py",
                              "import os,socket,sys,time\n"
                              "open('pid','w').write(str(os.getpid()))\n"
                              "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(5)\nprint('up', flush=True)\n"
                              "time.sleep(60)\n");
  open();
  start_server(port);
  const std::string p = std::to_string(port);
  // While the port is served, a restart changes nothing and the answer carries no pid.
  EXPECT_EQ(d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":)" + p + "}"),
            R"({"result":{"port":)" + p + R"(,"status":"already_running"}})");

  // Read before the kill, because the relaunch writes its own id into the same file.
  const pid_t first = std::stoi(testing_support::read_file(work_ / "pid"));
  ::kill(first, SIGKILL);
  // The port has to be closed first: as long as it listens, the helper answers already_running, as
  // above, and the cases below would not be reached.
  ASSERT_TRUE(eventually([&] { return !testing_support::loopback_listening(port); }, std::chrono::seconds(10)));
  // Asked while the server is down, so the refusal comes from the owner of the port and not from a
  // running server. It also comes before the real restart, which would bring the port back.
  EXPECT_EQ(d_->call("local_exec.preview_restart", R"({"session_id":"s2","port":)" + p + "}"),
            R"({"result":{"port":)" + p + R"(,"status":"failed","failure":"session_mismatch","message":"Port )" + p +
                R"( was started by another session"}})");
  // wait_seconds gives the relaunched script time to listen. The pid in the answer is not known
  // beforehand, so the comparison stops in front of it.
  const std::string restarted =
      d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":)" + p + R"(,"wait_seconds":20})");
  EXPECT_TRUE(restarted.starts_with(R"({"result":{"port":)" + p + R"(,"status":"started","pid":)")) << restarted;
  EXPECT_TRUE(testing_support::loopback_listening(port));
  const pid_t second = std::stoi(testing_support::read_file(work_ / "pid"));
  // A different id in the file shows that the session's own script ran again in the same folder,
  // and not that the old process had survived.
  EXPECT_NE(second, first);
  ::kill(second, SIGKILL);
}

// The index of a skill this computer reported: its SKILL.md and files, read through the
// inventory's folder of the item; an item it did not report is refused.
TEST_F(ChannelE2E, TheSkillIndexOfAReportedSkill) {
  testing_support::write_file(home_ / ".claude/skills/alpha/SKILL.md", "---\nname: alpha\ndescription: does alpha\n---\nhi\n");
  testing_support::write_file(home_ / ".claude/skills/alpha/ref.md", "r");
  // The inventory lists alpha as present on m1, the machine this helper runs as. There is no entry
  // for beta, which the second request asks for.
  server_.on("GET", "/v1/inventory",
             Reply::json(200, R"({"items":[{"machine_id":"m1","status":"present","item":{"family":"claude_code",)"
                              R"("kind":"skill","scope":"user","name":"alpha"}}],"machines":[{"machine_id":"m1","sync_enabled":true}]})"));
  server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":1,"disabled":[]})"));
  // The callback returns once the helper says that its inventory was reported. The requests below
  // depend on that report, so sending them earlier would make the outcome a matter of timing.
  open([](Desktop& d) {
    d.sign_in("tok", "u1");  // registered now: this sign-in reports the inventory
    ASSERT_TRUE(d.next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
  });
  peer_->send_text(R"({"type":"request","request_id":"k1","op":"skill_index","args":{"source_root":"~/.claude/skills/alpha"}})");
  const std::string root = fs::canonical(home_ / ".claude/skills/alpha").string();
  // The request names the folder with "~", and the answer gives its canonical path. SKILL.md lies
  // directly in that folder, so root and the skill's dir are the same.
  EXPECT_NE(result_of("k1").find(R"("ok":true,"skill_index":{"root":")" + root + R"(","skills":[{"name":"alpha","dir":")" +
                                 root + R"(","skill_md":)"),
            std::string::npos);
  // beta exists neither in the inventory nor on disk, and the answer is a refusal with the code
  // denied, not a report of a missing file.
  peer_->send_text(R"({"type":"request","request_id":"k2","op":"skill_index","args":{"source_root":"~/.claude/skills/beta"}})");
  EXPECT_NE(result_of("k2").find(R"("code":"denied")"), std::string::npos);
}

}  // namespace
