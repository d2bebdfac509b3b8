// Sessions resumed on their own after sign-in, through the real binary against the loopback
// fake server as server and cloud runner: a stored grant opens its channel with the
// project's checked folders, and nothing is resumed while stored grants wait for migration.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TempDir;

// A member of the hello as JSON text, "<absent>" when missing.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::to_string(*m) : "<absent>";
}

// The helper closes this channel (frames before the close are skipped).
bool closes(testing_support::FakeWsPeer& peer) {
  for (int i = 0; i < 10; ++i) {
    auto m = peer.next(5s);
    if (!m) return false;
    if (m->kind == testing_support::FakeWsPeer::Message::Closed) return true;
  }
  return false;
}

class ResumeE2e : public ::testing::Test {
 protected:
  ResumeE2e() {
    std::filesystem::create_directories(tmp_ / "data");
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "proj");
    std::filesystem::create_directories(tmp_ / "extra");
    std::filesystem::create_directories(tmp_ / "unlisted");
  }

  // The stored state a helper finds after a restart: a grant of S1 in project P1 whose
  // working folder is reached through a link, and this computer's device id for u1.
  void seed(bool migrated, std::string extra_dirs = {}) {
    std::filesystem::create_directory_symlink(tmp_ / "proj", tmp_ / "link");
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    ASSERT_TRUE(store);
    if (migrated) {
      ASSERT_TRUE(store->put("local_exec.policy_migrated", true));
    }
    const std::string grant = R"({"session_id":"S1","project_id":"P1","scope":"project","roots":[")" +
                              (tmp_ / "link").string() + R"("],"granted_at":1,"workdir":")" +
                              (tmp_ / "link").string() + R"("})";
    ASSERT_TRUE(store->put("local_exec.grant.S1", *json::parse(grant)));
    ASSERT_TRUE(store->put("sync_device:u1", std::string("dev-1")));
    if (!extra_dirs.empty()) {
      ASSERT_TRUE(store->put("local_exec.extra_dirs.P1", *json::parse(extra_dirs)));
    }
  }
  // The channel's open answer carries the policy `policy` (JSON members after "exec_enabled").
  void session_answer(const std::string& policy = R"("exec_scope":"project")") {
    server_.on("GET", "/v1/sessions/S1",
               Reply::json(200, R"({"session":{"state":"running","project_id":"P1","tool_exec_site":"local_device",)"
                                R"("exec_device_id":"dev-1"}})"));
    server_.on("POST", "/v1/sessions/S1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,)" + policy + "}}"));
  }
  void without_folder();
  std::unique_ptr<Desktop> start(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", (tmp_ / "home").string());
    auto d = std::make_unique<Desktop>(std::move(env));
    d->init(tmp_ / "data", server_.base_url());
    d->sign_in("tok", "u1");
    return d;
  }
  std::string channel_log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "data" / "logs", ec)) {
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) all += l + "\n";
    }
    return all;
  }
  bool logged(const std::string& needle) const { return channel_log().find(needle) != std::string::npos; }
  std::size_t count(const std::string& method, const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.target == target;
    return n;
  }
  // The runner's end of the next exec channel (the run-event forwarding has its own socket).
  std::shared_ptr<testing_support::FakeWsPeer> exec_peer() {
    for (int i = 0; i < 4; ++i) {
      auto peer = server_.next_ws(10s);
      if (!peer || peer->handshake().path() == "/exec") return peer;
    }
    return nullptr;
  }
  std::string canon(const char* name) const { return std::filesystem::canonical(tmp_ / name).string(); }

  TempDir tmp_;
  FakeServer server_;
};

TEST_F(ResumeE2e, StoredGrantOpensItsChannelWithTheCheckedFolders) {
  // Of the stored extra directories only the one the server still lists and that exists is
  // offered; the unlisted one is pruned from the store.
  seed(true, R"([{"path":")" + canon("extra") + R"(","name":"extra","source_id":"src-1"},)"
             R"({"path":")" + (tmp_ / "gone").string() + R"(","name":"gone","source_id":"src-2"},)"
             R"({"path":")" + canon("unlisted") + R"(","name":"unlisted","source_id":"src-3"}])");
  session_answer();
  server_.on("GET", "/v1/projects/P1",
             Reply::json(200, R"({"sources":[{"kind":"local_folder","source_id":"src-1"},)"
                              R"({"kind":"local_folder","source_id":"src-2"},{"kind":"git","source_id":"src-3"}]})"));
  auto d = start();

  auto peer = exec_peer();
  ASSERT_TRUE(peer);
  auto ticket = peer->next();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->data, R"({"ticket":"tk-1"})");
  auto hello_frame = peer->next();
  ASSERT_TRUE(hello_frame);
  auto hello = json::parse(hello_frame->data);
  ASSERT_TRUE(hello) << hello_frame->data;
  EXPECT_EQ(member(*hello, "roots"), R"([")" + canon("proj") + R"(",")" + canon("extra") + R"("])");
  EXPECT_EQ(member(*hello, "cwd"), "\"" + canon("proj") + "\"");
  EXPECT_EQ(member(*hello, "os"), R"("linux")");
  EXPECT_EQ(member(*hello, "extra_dirs"),
            R"([{"path":")" + canon("extra") + R"(","name":"extra","source_id":"src-1"}])");
  EXPECT_EQ(member(*hello, "standby"), "<absent>");
  EXPECT_TRUE(eventually([&] { return logged("event=resume_all started=1 skipped_dead=0 skipped_stale=0"); }, 10s))
      << channel_log();
  EXPECT_EQ(count("GET", "/v1/sessions/S1"), 1u);
  EXPECT_EQ(count("GET", "/v1/projects/P1"), 1u);
  {
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    ASSERT_TRUE(store);
    auto stored = store->get<json::Value>("local_exec.extra_dirs.P1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(json::to_string(**stored).find("src-3"), std::string::npos) << json::to_string(**stored);
  }

  // Signing out closes the channel and leaves nothing running.
  EXPECT_EQ(d->call("auth.clear"), R"({"result":{}})");
  EXPECT_TRUE(closes(*peer));
}

// A grant resumed at sign-in while the machine is still unknown (no identity answers here):
// its very first requests meet the channel's policy, with no one to ask in mode "confirm".
class ResumeBeforeTheMachine : public ResumeE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResumeBeforeTheMachine, RefusesSensitiveRequestsFromTheFirstOn) {
  testing_support::write_file(tmp_ / "home/.ssh/id_rsa", "KEY");
  seed(true);
  session_answer(std::string(R"("sensitive_paths_mode":")") + GetParam() + "\"");
  auto d = start();
  auto peer = exec_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next());  // the ticket
  auto hello = peer->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data.find("machine_id"), std::string::npos) << hello->data;
  peer->send_text(R"({"type":"welcome"})");
  const std::string home = canon("home");
  peer->send_text(R"({"type":"request","request_id":"x","op":"exec","args":{"command":"cat ~/.ssh/id_rsa"}})");
  peer->send_text(R"({"type":"request","request_id":"r","op":"read","args":{"file_path":")" + home +
                  R"(/.ssh/id_rsa"}})");
  std::map<std::string, std::string> results;
  while (results.size() < 2) {
    auto m = peer->next(10s);
    ASSERT_TRUE(m && m->kind == testing_support::FakeWsPeer::Message::Text);
    auto f = json::parse(m->data);
    if (f && member(*f, "type") == R"("result")") results[f->find("request_id")->as_string()] = m->data;
  }
  EXPECT_TRUE(results["x"].starts_with(
      R"({"type":"result","request_id":"x","ok":false,"error":{"code":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" +
      home + R"(/.ssh"},)"))
      << results["x"];
  EXPECT_TRUE(results["r"].starts_with(
      R"({"type":"result","request_id":"r","ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：)" +
      home + R"(/.ssh/id_rsa"},)"))
      << results["r"];
}

INSTANTIATE_TEST_SUITE_P(Modes, ResumeBeforeTheMachine, ::testing::Values("deny", "confirm"));

TEST_F(ResumeE2e, WithoutTheMigrationMarkTheRunIsDeferred) {
  seed(false);
  session_answer();
  auto d = start();
  EXPECT_TRUE(eventually([&] { return logged("event=resume_all deferred=policy_migration"); }, 10s)) << channel_log();
  // The status round trip lets any start that was wrongly begun reach the server first.
  d->call("helper.ping");
  EXPECT_EQ(count("GET", "/v1/sessions/S1"), 0u);
  EXPECT_FALSE(logged("started="));
}

// S2 of P2, busy in the cloud, granted here but with no folder for its project.
void ResumeE2e::without_folder() {
  {
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("local_exec.policy_migrated", true));
    ASSERT_TRUE(store->put("local_exec.grant.S2",
                           *json::parse(R"({"session_id":"S2","project_id":"P2","scope":"project","roots":[],"granted_at":1})")));
    ASSERT_TRUE(store->put("sync_device:u1", std::string("dev-1")));
  }
  server_.on("GET", "/v1/sessions/S2",
             Reply::json(200, R"({"state":"running","project_id":"P2","tool_exec_site":"local_device","exec_device_id":"dev-1"})"));
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  server_.on("POST", "/v1/sessions/S2/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                  R"(","ticket":"tk-2","standby":"needs_folder"})"));
}

TEST_F(ResumeE2e, StandbySwitchedOffOpensNone) {
  without_folder();
  auto d = start({{"ZV_LOCAL_EXEC_STANDBY", "OFF"}});
  EXPECT_TRUE(eventually([&] { return logged("event=resume_all started=0 skipped_dead=0 skipped_stale=0"); }, 10s))
      << channel_log();
  EXPECT_FALSE(logged("event=standby"));
  EXPECT_EQ(count("POST", "/v1/sessions/S2/local-exec:channel"), 0u);
}

TEST_F(ResumeE2e, BusySessionWithoutAFolderStandsBy) {
  without_folder();
  auto d = start();

  auto peer = exec_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next());  // the ticket
  auto hello_frame = peer->next();
  ASSERT_TRUE(hello_frame);
  auto hello = json::parse(hello_frame->data);
  ASSERT_TRUE(hello) << hello_frame->data;
  EXPECT_EQ(member(*hello, "standby"), R"("needs_folder")");
  EXPECT_EQ(member(*hello, "roots"), "[]");
  EXPECT_EQ(member(*hello, "cwd"), "<absent>");
  EXPECT_EQ(member(*hello, "session_id"), R"("S2")");
  EXPECT_TRUE(eventually([&] { return logged("event=resume_all started=0 skipped_dead=0 skipped_stale=0"); }, 10s))
      << channel_log();
  EXPECT_TRUE(logged("session=S2 event=standby start reason=needs_folder"));

  auto event = d->next_event(R"({"event":"local_exec.event")");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"event":"local_exec.event","data":{"kind":"state","session_id":"S2","state":"offline","reason":"needs_folder"}})");
  d->call("helper.ping");
  EXPECT_FALSE(d->next_event(R"({"event":"local_exec.event","data":{"kind":"state","session_id":"S2","state":"offline")", 0ms));

  EXPECT_EQ(d->call("auth.clear"), R"({"result":{}})");
  EXPECT_TRUE(closes(*peer));
}

}  // namespace
