// A handoff to this computer through the real binary: asked for on the forward connection, the
// package downloaded and unpacked for the stand-in "claude", the completion reported, the run
// registered and the cloud input that arrived meanwhile handed over in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "desktop_client.h"
#include "encoding/base64.h"
#include "eventually.h"
#include "fake_claude.h"
#include "fake_server.h"
#include "session_format/handoff.h"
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
namespace sf = zv_session_format;

// Builds the encoded package the fake cloud serves for download. The reference serves twice, as
// the resume reference and as the transcript's file name, so "ref-1" gives
// claude-config/projects/zv/ref-1.jsonl and an odd reference ends up in both places. Each planted
// name adds one more file beside the transcript.
std::string package(const std::string& transcript, const std::string& ref = "ref-1",
                    const std::vector<std::string>& planted = {}) {
  sf::bundle::SessionBundle b;
  b.harness_version = "2.1.310";
  b.resume_ref = ref;
  // The file list is optional in a bundle and has to be set here, before the loop below adds to
  // it.
  b.files = std::vector<sf::bundle::SessionFile>{{"claude-config/projects/zv/" + ref + ".jsonl", base64_encode(transcript)}};
  for (const auto& name : planted) b.files->push_back({"claude-config/projects/zv/" + name, base64_encode("planted\n")});
  return *sf::handoff::encode_package(b);
}

// A helper with the stand-in "claude" on PATH, signed in, for the standalone session S1.
class HandoffLocalE2e : public ::testing::Test {
 protected:
  HandoffLocalE2e() {
    testing_support::write_fake_claude(tmp / "bin");
    fs::create_directories(tmp / "rec");
    fs::create_directories(tmp / "home");
    std::ofstream(tmp / "scenario").close();
    server.on("POST", "/v1/devices",
              Reply::json(201, R"({"device_id":"d-1","client_device_id":"cd-1","name":"Box","platform":"linux",)"
                               R"("status":"active","created_at":"t"})"));
    // The session is already on the local side at epoch 3, the same epoch the run registration
    // answers with in the first test.
    server.on("GET", "/v1/sessions/S1",
              Reply::json(200, R"({"id":"S1","standalone":true,"control_side":"local","control_epoch":3,"harness":"claude_code"})"));
  }
  Desktop& start() {
    desktop = std::make_unique<Desktop>(std::map<std::string, std::string>{
        {"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"},
        {"HOME", (tmp / "home").string()},
        {"FAKE_CLAUDE_SCENARIO", (tmp / "scenario").string()},
        {"FAKE_CLAUDE_RECORD", (tmp / "rec").string()}});
    desktop->init(tmp / "data", server.base_url());
    desktop->sign_in("tok-1", "u1");
    return *desktop;
  }
  // The forward connection, up.
  std::shared_ptr<testing_support::FakeWsPeer> forward() {
    // The helper speaks first: its opening message is taken off the connection before "connected"
    // is sent. A timeout at either step gives nullptr, which the tests must check before using the
    // peer.
    auto ws = server.next_ws(10s);
    if (!ws || !ws->next(10s)) return nullptr;
    ws->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":30000}})");
    return ws;
  }

  // Members are destroyed in reverse order: the desktop goes first, while the server it talks to
  // and the folder it works in still exist.
  TempDir tmp;
  FakeServer server;
  std::unique_ptr<Desktop> desktop;
};

TEST_F(HandoffLocalE2e, ARequestedHandoffInstallsTheSessionAndHandsOverTheHeldInput) {
  // Left open after the last comma, so that each reply below can add its own status and close the
  // object.
  const std::string handoff = R"({"handoff_id":"H1","session_id":"S1","from_side":"cloud","to_side":"local",)"
                              R"("cloud_workdir":"/cloud/work",)";
  // The pushed reply answers the first read of H1 and the standing one below the later reads,
  // which is what takes the handoff from "waiting_turn" to "transferring".
  server.push("GET", "/v1/handoffs/H1", Reply::json(200, handoff + R"("status":"waiting_turn"})"));
  server.on("GET", "/v1/handoffs/H1", Reply::json(200, handoff + R"("status":"transferring","download_url":"/pkg/H1"})"));
  Reply pkg;
  pkg.headers = {{"Content-Type", "application/octet-stream"}};
  // Three paths for the folder replacement: the cloud folder itself, a file below it, and
  // "/cloud/workshop", which only begins with the same letters and must come through unchanged.
  pkg.body = package(R"({"type":"user","cwd":"/cloud/work","file":"/cloud/work/src/a.c","other":"/cloud/workshop"})" "\n");
  server.on("GET", "/pkg/H1", pkg);
  server.on("POST", "/v1/handoffs/H1:complete", Reply::json(200, "{}"));
  server.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-1","control_epoch":3})"));
  server.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));

  Desktop& d = start();
  auto ws = forward();
  ASSERT_TRUE(ws);

  auto event = [&](const std::string& type, const std::string& payload) {
    ws->send_text(R"({"type":"event","data":{"stream":"user","session_id":"S1","type":")" + type + R"(","payload":)" +
                  payload + "}}");
  };
  // The same handoff is asked for twice, first without a device and then for cd-1, the id this
  // device was registered under. The counts below still want one download, one completion and one
  // run.
  event("sync.handoff_requested", R"({"handoff_id":"H1","session_id":"S1","to_side":"local"})");
  event("sync.handoff_requested", R"({"handoff_id":"H1","session_id":"S1","to_side":"local","client_device_id":"cd-1"})");
  // Wait until the handoff is known to be under way. Input sent earlier could be taken as ordinary
  // input, and the test would no longer show that it is held.
  ASSERT_TRUE(d.saw(R"("handoffId":"H1","sessionId":"S1","toSide":"local","status":"waiting_turn")")) << d.process().stderr_text();
  // Cloud input while the session moves: held, not a resume of its own.
  for (const char* m : {"m1", "m2"}) {
    ws->send_text(R"({"type":"event","data":{"stream":"user","session_id":"S1","type":"session.message_forward",)"
                  R"("payload":{"clientMsgId":")" + std::string(m) + R"(","session_id":"S1","text":"say )" + m + R"("}}})");
  }
  ASSERT_TRUE(d.saw(R"("handoffId":"H1","sessionId":"S1","toSide":"local","status":"resumed")", 20s)) << d.process().stderr_text();

  // Repeats in a row are folded, since one status may be announced several times: waiting_turn,
  // waiting_turn, transferring, resumed becomes three entries. A status that came back later would
  // still show as an extra one.
  std::vector<std::string> statuses;
  for (const auto& n : d.notes(R"("handoffId":"H1")")) {
    // The searched text "status":" is 10 characters long, so the position lands on the first
    // letter of the value, which runs up to the next quote.
    auto at = n.find(R"("status":")") + 10;
    std::string s = n.substr(at, n.find('"', at) - at);
    if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"waiting_turn", "transferring", "resumed"}));

  std::vector<testing_support::RecordedRequest> downloads, completes, runs;
  for (const auto& r : server.requests()) {
    if (r.path() == "/pkg/H1") downloads.push_back(r);
    if (r.path() == "/v1/handoffs/H1:complete") completes.push_back(r);
    if (r.path() == "/v1/sessions/S1/local-runs") runs.push_back(r);
  }
  // The sizes are asserted, not just expected, where the first element is read next.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("Authorization"), "Bearer tok-1");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].body, R"({"handoff_id":"H1","ok":true})");
  EXPECT_EQ(runs.size(), 1u);

  // The transcript sits where the agent looks for it, the cloud's folder replaced by this one.
  const std::string chat = fs::canonical(tmp / "data" / "harness" / "chats" / "S1").string();
  const std::string transcript = read_file(testing_support::claude_transcript_dir(tmp / "home" / ".claude", chat) / "ref-1.jsonl");
  // Only whole path parts are replaced: "/cloud/work/src/a.c" becomes the chat folder plus
  // "/src/a.c", while "/cloud/workshop" stays.
  EXPECT_EQ(transcript, R"({"type":"user","cwd":")" + chat + R"(","file":")" + chat +
                            R"(/src/a.c","other":"/cloud/workshop"})" "\n");

  auto input_has = [&](const std::string& part) {
    for (const auto& l : testing_support::read_lines(tmp / "rec" / "input")) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  // m2 was sent last, so once it is recorded m1 must be there already. Had the order been turned
  // round, the list below would be m2 alone or m2, m1, and either fails.
  ASSERT_TRUE(eventually([&] { return input_has("say m2"); }, 10s)) << d.process().stderr_text();
  std::vector<std::string> order;
  for (const auto& l : testing_support::read_lines(tmp / "rec" / "input")) {
    if (l.find("say m1") != std::string::npos) order.push_back("m1");
    if (l.find("say m2") != std::string::npos) order.push_back("m2");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2"}));
  bool resumed_ref = false;
  for (const auto& a : testing_support::read_lines(tmp / "rec" / "args")) resumed_ref |= a == "--resume=ref-1";
  EXPECT_TRUE(resumed_ref);
}

// Bundles from the cloud are the session's content: one naming another of the user's
// conversations beside its own, or a reference that reads as an option, changes nothing here and
// starts no agent.
TEST_F(HandoffLocalE2e, AHostileBundleLeavesTheOtherConversationsAndStartsNothing) {
  // Only the temporary folder is made canonical, because the chat folder does not exist yet and
  // fs::canonical fails on a missing path.
  const fs::path chat = fs::canonical(tmp.path()) / "data" / "harness" / "chats" / "S1";
  const fs::path transcripts = testing_support::claude_transcript_dir(tmp / "home" / ".claude", chat);
  const std::string own_words = "{\"type\":\"user\",\"message\":\"the user's own words\"}\n";
  // The first bundle carries a file of this very name with other content, so unpacking it would
  // show as a changed text.
  testing_support::write_file(transcripts / "other.jsonl", own_words);
  // This lies in the folder named after the bundle's own reference, so clearing that folder before
  // refusing the bundle would be noticed too.
  testing_support::write_file(transcripts / "ref-1" / "notes.txt", "kept\n");
  struct Case {
    std::string handoff;
    std::string package;
  };
  // In H1 "ref-10.jsonl" begins like "ref-1", so a check by prefix alone would let it pass. H2
  // holds just the file its reference names, which leaves the reference itself as the reason to
  // refuse.
  const Case cases[] = {
      {"H1", package("mine\n", "ref-1", {"other.jsonl", "ref-10.jsonl"})},
      {"H2", package("mine\n", "--dangerously-skip-permissions")},
  };
  for (const auto& c : cases) {
    const std::string h = R"({"handoff_id":")" + c.handoff + R"(","session_id":"S1","from_side":"cloud","to_side":"local",)"
                          R"("cloud_workdir":"/cloud/work","status":"transferring","download_url":"/pkg/)" + c.handoff + R"("})";
    server.on("GET", "/v1/handoffs/" + c.handoff, Reply::json(200, h));
    Reply pkg;
    pkg.headers = {{"Content-Type", "application/octet-stream"}};
    pkg.body = c.package;
    server.on("GET", "/pkg/" + c.handoff, pkg);
    server.on("POST", "/v1/handoffs/" + c.handoff + ":complete", Reply::json(200, "{}"));
  }

  Desktop& d = start();
  auto ws = forward();
  ASSERT_TRUE(ws);
  // Both cases go through one process and one session, each awaited to its end, so H2 also shows
  // that a failed handoff does not block the next.
  for (const auto& c : cases) {
    ws->send_text(R"({"type":"event","data":{"stream":"user","session_id":"S1","type":"sync.handoff_requested",)"
                  R"("payload":{"handoff_id":")" + c.handoff + R"(","session_id":"S1","to_side":"local","client_device_id":"cd-1"}}})");
    ASSERT_TRUE(d.saw(R"("handoffId":")" + c.handoff + R"(","sessionId":"S1","toSide":"local","status":"failed")", 20s))
        << d.process().stderr_text();
    std::vector<testing_support::RecordedRequest> completes;
    for (const auto& r : server.requests()) {
      if (r.path() == "/v1/handoffs/" + c.handoff + ":complete") completes.push_back(r);
    }
    ASSERT_EQ(completes.size(), 1u) << c.handoff;
    EXPECT_EQ(completes[0].body, R"({"handoff_id":")" + c.handoff + R"(","ok":false,"error":"PACKAGE_INVALID"})");
  }
  EXPECT_EQ(read_file(transcripts / "other.jsonl"), own_words);
  EXPECT_EQ(read_file(transcripts / "ref-1" / "notes.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(transcripts / "ref-1.jsonl")) << "nothing of a refused bundle is written";
  EXPECT_FALSE(fs::exists(transcripts / "ref-10.jsonl"));
  EXPECT_FALSE(fs::exists(transcripts / "--dangerously-skip-permissions.jsonl"));
  EXPECT_FALSE(fs::exists(tmp / "rec" / "args")) << "no agent was started";
}

}  // namespace
