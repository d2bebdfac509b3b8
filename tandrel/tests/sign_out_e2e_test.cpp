// A sign-out while a signed-in service still waits for the server, through the real binary: the
// loopback fake server holds the answer under test until the next account has signed in, and
// nothing that the first sign-in began may install anything of its account afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "channel_e2e.h"
#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "granted_session_files.h"
#include "inventory_files.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::ReplyGate;
using testing_support::TempDir;

constexpr const char* kEmptyStatus =
    R"({"result":{"sync_enabled":null,"machine_id":null,"workspace_id":null,"version":null,"count":0,)"
    R"("unreported":0,"disabled":0,"last_report_at":null,"last_error":null,"watching":false}})";
// The second account's sign-in with inventory sync off for this machine.
constexpr const char* kSyncOffStatus =
    R"({"result":{"sync_enabled":false,"machine_id":"m1","workspace_id":"w1","version":null,"count":0,)"
    R"("unreported":0,"disabled":0,"last_report_at":null,"last_error":null,"watching":false}})";
constexpr const char* kReported = R"({"inventory_version":1,"disabled":[]})";
constexpr const char* kSkillRoot = "~/.claude/skills/demo";
constexpr const char* kServerRoot = "~/.claude.json#/mcpServers/echo";

std::string inventory_answer(bool sync_on) {
  return R"({"items":[{"machine_id":"m1","status":"present","item":{"family":"claude_code","kind":"skill",)"
         R"("scope":"user","name":"demo"}},{"machine_id":"m1","status":"present","item":{"family":"claude_code",)"
         R"("kind":"mcp","scope":"user","name":"echo"}}],"machines":[{"machine_id":"m1","sync_enabled":)" +
         std::string(sync_on ? "true" : "false") + "}]}";
}

// The first account reports a skill and an MCP server of this computer; its project session
// s1 then asks for both.
class InventorySignOut : public channel_e2e::ChannelE2E {
 protected:
  InventorySignOut() {
    testing_support::write_skill(home_ / ".claude/skills", "demo");
    testing_support::write_file(home_ / ".claude.json", R"({"mcpServers":{"echo":{"command":"cat"}}})");
    server_.on("GET", "/v1/inventory", Reply::json(200, inventory_answer(true)));
    server_.on("POST", "/machine/v1/inventory", Reply::json(200, kReported));
    welcome_ = R"({"type":"welcome","protocol":"zv-exec/2"})";  // the protocol that carries MCP
  }
  // The session's archive of the skill: the whole result frame.
  std::string archive() {
    peer_->send_text(R"({"type":"request","request_id":"a1","op":"archive","args":{"source_root":")" +
                     std::string(kSkillRoot) + R"("}})");
    return result_of("a1");
  }
  // The first answer to an open of the reported MCP server.
  std::string open_server() {
    peer_->send_text(R"({"type":"mcp_open","stream_id":"m1","source":"machine","transport":"stdio",)"
                     R"("item_id":"i1","source_root":")" +
                     std::string(kServerRoot) + R"("})");
    for (;;) {
      const std::string f = testing_support::next_frame(*peer_, std::chrono::seconds(10));
      if (f.starts_with("<") || f.find(R"("stream_id":"m1")") != std::string::npos) return f;
    }
  }
};

// Without a sign-out the reported skill packs and the server opens: what the other cases must
// not find is really there to find.
TEST_F(InventorySignOut, TheReportedSkillAndServerServeTheSession) {
  open([](Desktop& d) {
    d.sign_in("tok", "u1");
    ASSERT_TRUE(d.next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
  });
  EXPECT_NE(archive().find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(open_server(), R"({"type":"mcp_opened","stream_id":"m1"})");
}

struct HeldStep {
  const char* name;
  const char* method;
  const char* path;
  std::string answer;
  bool rescan;  // the desktop's rescan after a completed sign-in, not the sign-in itself
};

void PrintTo(const HeldStep& step, std::ostream* os) { *os << step.name; }

class InventorySignOutDuring : public InventorySignOut, public ::testing::WithParamInterface<HeldStep> {};

TEST_P(InventorySignOutDuring, LeavesNothingOfTheFirstAccount) {
  const HeldStep& step = GetParam();
  auto gate = std::make_shared<ReplyGate>();
  int rescan_id = 0;
  open([&](Desktop& d) {
    if (step.rescan) {
      d.sign_in("tok", "u1");
      ASSERT_TRUE(d.next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
    }
    server_.push(step.method, step.path, Reply::held(gate, Reply::json(200, step.answer)));
    if (step.rescan) {
      rescan_id = d.next_id();
      d.process().send_line(R"({"id":)" + std::to_string(rescan_id) + R"(,"method":"inventory.rescan"})");
    } else {
      d.sign_in("tok", "u1");
    }
    ASSERT_TRUE(gate->wait_held());
    // The sign-out and the status answer while the server still has not.
    EXPECT_EQ(d.call("auth.clear"), R"({"result":{}})");
    EXPECT_EQ(d.call("inventory.status"), kEmptyStatus);

    server_.on("GET", "/v1/inventory", Reply::json(200, inventory_answer(false)));
    // The second account registers this computer as its own device, then signs in with it.
    d.sign_in("tok2", "u2");
    ASSERT_TRUE(d.call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")"));
    d.sign_in("tok2", "u2");
    gate->open();
    if (step.rescan) {
      EXPECT_EQ(d.reply(rescan_id), R"({"error":{"code":"UNAUTHENTICATED","message":"not signed in"}})");
    }
    ASSERT_TRUE(eventually([&] { return d.call("inventory.status") == kSyncOffStatus; }, std::chrono::seconds(10)))
        << d.call("inventory.status");
  });
  const std::string packed = archive();
  EXPECT_NE(packed.find(R"("ok":false,"error":{"code":"denied","message":"这一项不在本机当前的清单里（或已关闭）"})"),
            std::string::npos)
      << packed;
  EXPECT_NE(open_server().find(R"("type":"mcp_error","stream_id":"m1","reason":"item_unavailable")"), std::string::npos);
  EXPECT_EQ(d_->call("inventory.status"), kSyncOffStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InventorySignOutDuring,
    ::testing::Values(
        HeldStep{"IdentityLookup", "GET", "/v1/machines", R"({"machines":[{"device_id":"d1","machine_id":"m1"}]})",
                 false},
        HeldStep{"InventoryStateForTheSelection", "GET", "/v1/inventory", inventory_answer(true), false},
        HeldStep{"SignInReport", "POST", "/machine/v1/inventory", kReported, false},
        HeldStep{"RescanReport", "POST", "/machine/v1/inventory", kReported, true}),
    [](const ::testing::TestParamInfo<HeldStep>& info) { return std::string(info.param.name); });

// Live sync's first folder listing answers only after the sign-out and the next account's
// sign-in: the listed folder, whose path the next account has stored too, is not started.
TEST(LiveSyncSignOut, AListingThatAnswersAfterTheSignOutStartsNoFolder) {
  TempDir tmp;
  const fs::path folder = tmp / "project";
  fs::create_directories(folder);
  {
    auto opened = store::Store::open(tmp / "data" / "helper.sqlite3");
    ASSERT_TRUE(opened);
    for (const char* user : {"u1", "u2"}) {
      ASSERT_TRUE(opened->put(std::string("sync_device:") + user, std::string("d1")));
      ASSERT_TRUE(opened->put(std::string("sync_folder_path:") + user + ":f1", folder.string()));
    }
  }
  FakeServer server;
  auto first = std::make_shared<ReplyGate>();
  auto second = std::make_shared<ReplyGate>();
  server.push("GET", "/v1/sync/folders",
              Reply::held(first, Reply::json(200, R"({"folders":[{"sync_folder_id":"f1","device_id":"d1",)"
                                                  R"("project_id":"p1","status":"active","user_excludes":[]}]})")));
  server.push("GET", "/v1/sync/folders", Reply::held(second, Reply::json(200, R"({"folders":[]})")));
  server.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"auto"})"));
  server.on("POST", "/v1/sync/folders/f1/channel", Reply::json(503, R"({"code":"UNAVAILABLE"})"));
  Desktop d;
  d.init(tmp / "data", server.base_url());
  d.sign_in("tok", "u1");
  ASSERT_TRUE(first->wait_held());
  EXPECT_EQ(d.call("auth.clear"), R"({"result":{}})");
  d.sign_in("tok2", "u2");
  first->open();
  // The next account's own listing waits behind the first one and is held in its turn.
  ASSERT_TRUE(second->wait_held());
  ASSERT_TRUE(eventually(
      [&] { return d.process().stderr_text().find("stopped while the folders were listed") != std::string::npos; },
      std::chrono::seconds(10)))
      << d.process().stderr_text();
  EXPECT_EQ(d.call("sync.live_status"), R"({"result":{"folders":[]}})");
  std::size_t opens = 0;
  for (const auto& r : server.requests()) opens += r.path() == "/v1/sync/folders/f1/channel";
  EXPECT_EQ(opens, 0u);
  second->open();
}

// The resumption's session lookup answers only after the sign-out and the next account's
// sign-in: the first account's granted session is not started under the second.
TEST(ResumeSignOut, ALookupThatAnswersAfterTheSignOutStartsNoSession) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path work = tmp / "work";
  fs::create_directories(work);
  testing_support::seed_granted_session(data, work);
  {
    auto opened = store::Store::open(data / "helper.sqlite3");
    ASSERT_TRUE(opened && opened->put("sync_device:u8", std::string("dev-1")));
  }
  FakeServer server;
  testing_support::serve_granted_session(server);
  auto gate = std::make_shared<ReplyGate>();
  server.push("GET", "/v1/sessions/s1",
              Reply::held(gate, Reply::json(200, R"({"session":{"project_id":"p1","state":"running",)"
                                                 R"("tool_exec_site":"local_device","exec_device_id":"dev-1"}})")));
  server.on("POST", "/v1/sessions/s1/local-exec:channel",
            Reply::json(200, R"({"channel_url":")" + server.ws_url("/exec") + R"(","ticket":"tk-1"})"));
  Desktop d({{"HOME", (tmp / "home").string()}, {"SHELL", "/bin/sh"}});
  d.init(data, server.base_url());
  d.sign_in("tok", "u7");
  ASSERT_TRUE(gate->wait_held());
  EXPECT_EQ(d.call("auth.clear"), R"({"result":{}})");
  d.sign_in("tok2", "u8");
  gate->open();
  ASSERT_TRUE(eventually([&] { return testing_support::channel_log(data).find("resume_all") != std::string::npos; },
                         std::chrono::seconds(10)));
  EXPECT_NE(testing_support::channel_log(data).find("started=0"), std::string::npos)
      << testing_support::channel_log(data);
  std::size_t opens = 0;
  for (const auto& r : server.requests()) opens += r.path() == "/v1/sessions/s1/local-exec:channel";
  EXPECT_EQ(opens, 0u);
}

}  // namespace
