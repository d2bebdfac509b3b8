// A move to the cloud through the real binary, with the stand-in "claude" and the loopback fake
// server: what the uploaded package holds when the agent names another conversation of the
// project and the conversation's folder is a link out of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop_client.h"
#include "encoding/base64.h"
#include "eventually.h"
#include "fake_claude.h"
#include "fake_server.h"
#include "json/parse.h"
#include "session_format/handoff.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TempDir;
namespace sf = zv_session_format;

// The test goes in four steps: store ref-1 as the session's last conversation, run one turn in
// which the agent reports another id, lay out transcripts and a link in the project's folder, then
// request the move and decode what was uploaded.
TEST(HandoffPackE2e, ThePackageHoldsTheRunsOwnConversationAndNothingThroughALink) {
  TempDir tmp;
  FakeServer server;
  testing_support::write_fake_claude(tmp / "bin");
  fs::create_directories(tmp / "rec");
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "data");
  {
    // The session ran here before: its conversation is ref-1.
    auto store = store::Store::open(tmp / "data" / "helper.sqlite3");
    // The store is closed at the end of this block, before the helper starts on the same data
    // folder.
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("claude_code_last:S1", *json::parse(R"(["ref-1","/w"])")));
  }
  {
    std::ofstream out(tmp / "scenario");
    out << R"({"until":"\"type\":\"user\""})" "\n"
        << R"({"out":{"type":"system","subtype":"init","session_id":"other-conv"}})" "\n"
        << R"({"out":{"type":"result","subtype":"success","result":"ok"}})" "\n";
  }
  server.on("POST", "/v1/devices",
            Reply::json(201, R"({"device_id":"d-1","client_device_id":"cd-1","name":"Box","platform":"linux",)"
                             R"("status":"active","created_at":"t"})"));
  server.on("GET", "/v1/sessions/S1",
            Reply::json(200, R"({"id":"S1","standalone":true,"control_side":"local","control_epoch":3,"harness":"claude_code"})"));
  server.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-1","control_epoch":3})"));
  server.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  const std::string handoff = R"({"handoff_id":"H1","session_id":"S1","from_side":"local","to_side":"cloud",)"
                              R"("cloud_workdir":"/cloud/work",)";
  // The first read finds the handoff waiting and later reads find it resumed, so the helper sees
  // the cloud's side finish without a second set of replies.
  server.push("GET", "/v1/handoffs/H1", Reply::json(200, handoff + R"("status":"waiting_turn"})"));
  server.on("GET", "/v1/handoffs/H1", Reply::json(200, handoff + R"("status":"resumed"})"));
  // The upload address leads back to the fake server, so the package is recorded there like any
  // other request.
  server.on("POST", "/v1/handoffs/H1:upload-url",
            Reply::json(200, R"({"upload_url":")" + server.base_url() + R"(/put/1","package_ref":"pr-1"})"));
  server.on("PUT", "/put/1", Reply::json(200, "{}"));
  server.on("POST", "/v1/handoffs/H1:package-ready", Reply::json(200, "{}"));

  Desktop d(TANDREL_BINARY,
            {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"},
             {"HOME", (tmp / "home").string()},
             {"FAKE_CLAUDE_SCENARIO", (tmp / "scenario").string()},
             {"FAKE_CLAUDE_RECORD", (tmp / "rec").string()}},
            {"ANTHROPIC_API_KEY"}, 20s);
  d.init(tmp / "data", server.base_url());
  d.sign_in("tok-1", "u1");
  auto ws = server.next_ws(10s);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->next(10s));
  ws->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":30000}})");

  ASSERT_TRUE(d.call("local_run.start", R"({"session_id":"S1","harness":"claude_code",)"
                                        R"("initial_message":{"clientMsgId":"m1","session_id":"S1","text":"hello"}})")
                  .starts_with(R"({"result":)"));
  auto uploaded_has = [&](const std::string& part) {
    for (const auto& r : server.requests()) {
      if (r.path() == "/v1/sessions/S1/local-events" && r.body.find(part) != std::string::npos) return true;
    }
    return false;
  };
  // The turn has to be over and its events uploaded before the move is requested. The next check
  // makes sure that the other id really was taken up, or the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return uploaded_has("turn_completed"); }, 10s)) << d.process().stderr_text();
  ASSERT_TRUE(uploaded_has(R"("resume_ref":"other-conv")")) << "the agent went on under another id";
  // The stored reference reached the agent, so ref-1 is the conversation this run was given.
  EXPECT_EQ(testing_support::read_lines(tmp / "rec" / "args").back(), "--resume=ref-1");

  // The project's transcript folder: the run's conversation, another of the user's, and the
  // conversation's folder as a link to a stand-in ~/.ssh.
  const fs::path transcripts =
      testing_support::claude_transcript_dir(tmp / "home" / ".claude", fs::canonical(tmp / "data" / "harness" / "chats" / "S1"));
  // Both transcripts exist, so packing the wrong conversation would succeed and be seen below, not
  // fail for want of a file.
  testing_support::write_file(transcripts / "ref-1.jsonl", "{\"own\":1}\n");
  testing_support::write_file(transcripts / "other-conv.jsonl", "{\"the other conversation\":1}\n");
  testing_support::write_file(tmp / "ssh" / "id_ed25519", "PRIVATE KEY OF THE USER");
  // The link stands where the conversation's own folder would be. Following it would take the key
  // file into the package.
  fs::create_directory_symlink(tmp / "ssh", transcripts / "ref-1");

  ws->send_text(R"({"type":"event","data":{"stream":"user","session_id":"S1","type":"sync.handoff_requested",)"
                R"("payload":{"handoff_id":"H1","session_id":"S1","to_side":"cloud","client_device_id":"cd-1"}}})");
  ASSERT_TRUE(d.saw(R"("handoffId":"H1","sessionId":"S1","toSide":"cloud","status":"resumed")", 20s))
      << d.process().stderr_text();
  std::vector<std::string> puts;
  for (const auto& r : server.requests()) {
    if (r.method == "PUT" && r.path() == "/put/1") puts.push_back(r.body);
  }
  ASSERT_EQ(puts.size(), 1u);
  auto bundle = sf::handoff::decode_package(puts[0]);
  ASSERT_TRUE(bundle) << bundle.error().message();
  // The reference the run was started with counts here, not the one the agent reported.
  EXPECT_EQ(bundle->resume_ref, "ref-1");
  ASSERT_TRUE(bundle->files);
  ASSERT_EQ(bundle->files->size(), 1u);
  EXPECT_EQ((*bundle->files)[0].path, "claude-config/projects/zv/ref-1.jsonl");
  EXPECT_EQ(base64_decode((*bundle->files)[0].content_b64).value(), "{\"own\":1}\n");
  const std::string json = bundle->to_json();
  // File contents are base64 in this JSON, so the search covers the plain fields, such as paths
  // and references. The single file checked above covers the contents.
  EXPECT_EQ(json.find("other"), std::string::npos) << json;
  // 16 base64 characters stand for the first 12 bytes, "PRIVATE KEY ", and do not depend on what
  // follows, so the key file is found whatever its ending or padding.
  EXPECT_EQ(json.find(base64_encode("PRIVATE KEY OF THE USER").substr(0, 16)), std::string::npos) << json;
}

}  // namespace
