// A handoff killed by SIGKILL at each of its steps and the helper started again on the same data:
// what the server still lists as active is driven again and lands whole, and nothing the server
// was told once (a completion, a run's registration, a package made ready) is told twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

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
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::read_file;
using testing_support::TempDir;
namespace sf = zv_session_format;

// A file of the conversation's folder and the conversation, both naming the cloud's folder.
std::string package() {
  sf::bundle::SessionBundle b;
  b.harness_version = "2.1.310";
  b.resume_ref = "ref-1";
  b.files = std::vector<sf::bundle::SessionFile>{
      {"claude-config/projects/zv/ref-1/notes.txt", base64_encode("seen in /cloud/work\n")},
      {"claude-config/projects/zv/ref-1.jsonl", base64_encode(R"({"type":"user","cwd":"/cloud/work"})" "\n")}};
  return *sf::handoff::encode_package(b);
}

// This computer as device d-1 with the stand-in "claude", for the standalone session S1 whose
// handoff H1 is under way; `serve` sets the server's view of H1 before each start.
struct Machine {
  explicit Machine(std::function<void(Machine&)> serve) : serve(std::move(serve)) {
    testing_support::write_fake_claude(tmp / "bin");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "rec");
    testing_support::write_file(tmp / "scenario", "");
    server.on("POST", "/v1/devices",
              Reply::json(201, R"({"device_id":"d-1","client_device_id":"cd-1","name":"Box","platform":"linux",)"
                               R"("status":"active","created_at":"t"})"));
    server.on("GET", "/v1/sessions/S1",
              Reply::json(200, R"({"id":"S1","standalone":true,"control_side":"local","control_epoch":3,"harness":"claude_code"})"));
  }

  // Starts the helper (again) on the same data, registered, with its forward connection up.
  void start(std::map<std::string, std::string> env = {}) {
    desktop.reset();
    serve(*this);
    env.insert({{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"},
                {"HOME", (tmp / "home").string()},
                {"FAKE_CLAUDE_SCENARIO", (tmp / "scenario").string()},
                {"FAKE_CLAUDE_RECORD", (tmp / "rec").string()}});
    desktop = std::make_unique<Desktop>(std::move(env));
    desktop->init(tmp / "data", server.base_url());
    desktop->sign_in("tok-1", "u1");
    ASSERT_TRUE(desktop->call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d-1")"));
    forward = server.next_ws(10s);
    ASSERT_TRUE(forward && forward->next(10s));
    forward->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":30000}})");
  }
  // Started with the kill at `step`, which its catch-up reaches; then started again.
  void killed_at_then_started(const std::string& step) {
    ASSERT_NO_FATAL_FAILURE(start({{"TANDREL_CRASH_AT", step}}));
    auto status = desktop->process().wait(30s);
    ASSERT_TRUE(status) << "not killed at the step";
    ASSERT_EQ(*status, 128 + SIGKILL) << desktop->process().stderr_text();
    const std::size_t before = catch_ups();
    ASSERT_NO_FATAL_FAILURE(start());
    // A catch-up reads the list of all this device's handoffs once it has started its drives.
    ASSERT_TRUE(eventually([&] { return catch_ups() > before; }, 10s));
  }
  std::size_t catch_ups() const {
    std::size_t n = 0;
    for (const auto& r : sent("GET", "/v1/handoffs")) n += r.target.find("active=true") == std::string::npos;
    return n;
  }
  std::vector<RecordedRequest> sent(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == method && r.path() == path) out.push_back(r);
    }
    return out;
  }
  // H1 in `status`, for GET /v1/handoffs/H1 and the lists; `reading` first, once, when given.
  void serve_h1(const std::string& fields, const std::string& status, const std::string& reading = {}) {
    const std::string h = R"({"handoff_id":"H1","session_id":"S1",)" + fields + R"(,"cloud_workdir":"/cloud/work",)";
    if (!reading.empty()) server.push("GET", "/v1/handoffs/H1", Reply::json(200, h + reading + "}"));
    server.on("GET", "/v1/handoffs/H1", Reply::json(200, h + status + "}"));
    server.on("GET", "/v1/handoffs", Reply::json(200, R"({"handoffs":[)" + h + (reading.empty() ? status : reading) + "}]}"));
  }

  std::function<void(Machine&)> serve;
  TempDir tmp;
  FakeServer server;
  std::unique_ptr<Desktop> desktop;
  std::shared_ptr<testing_support::FakeWsPeer> forward;
};

// The server has the move here "resumed", and no longer lists it active, once it was told of a
// good completion; until then it lists it "transferring" with its package ready.
void serve_move_here(Machine& m) {
  bool done = false;
  for (const auto& r : m.sent("POST", "/v1/handoffs/H1:complete")) done |= r.body.find(R"("ok":true)") != std::string::npos;
  m.serve_h1(R"("from_side":"cloud","to_side":"local")",
             done ? R"("status":"resumed")" : R"("status":"transferring","download_url":"/pkg/H1")");
  if (done) m.server.on("GET", "/v1/handoffs", Reply::json(200, R"({"handoffs":[]})"));
}

TEST(HandoffKillE2e, EachStepKilledIsDrivenAgainOrLeftDone) {
  struct Case {
    const char* step;
    bool driven_again;       // the server still listed it as active at the next start
    std::size_t registered;  // runs posted to the server, both starts together
  };
  const Case cases[] = {
      {"handoff.downloaded", true, 1}, {"unpack.written", true, 1},     {"handoff.unpacked", true, 1},
      {"handoff.imported", true, 1},   {"handoff.completed", false, 0}, {"handoff.registered", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Machine m(serve_move_here);
    Reply pkg;
    pkg.headers = {{"Content-Type", "application/octet-stream"}};
    pkg.body = package();
    m.server.on("GET", "/pkg/H1", pkg);
    m.server.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-1","control_epoch":3})"));
    m.server.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
    m.server.on("POST", "/v1/handoffs/H1:complete", Reply::json(200, "{}"));
    ASSERT_NO_FATAL_FAILURE(m.killed_at_then_started(c.step));
    Desktop& d = *m.desktop;
    if (c.driven_again) {
      ASSERT_TRUE(d.saw(R"("handoffId":"H1","sessionId":"S1","toSide":"local","status":"resumed")", 20s))
          << d.process().stderr_text();
    }
    // One completion, and good; one run at most, as the first start may have posted it.
    const auto completes = m.sent("POST", "/v1/handoffs/H1:complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].body, R"({"handoff_id":"H1","ok":true})");
    EXPECT_EQ(m.sent("POST", "/v1/sessions/S1/local-runs").size(), c.registered);
    EXPECT_EQ(m.sent("GET", "/pkg/H1").size(), c.driven_again ? 2u : 1u);

    // The conversation lies whole where the agent reads it, with nothing of ours beside it.
    const std::string chat = fs::canonical(m.tmp / "data" / "harness" / "chats" / "S1").string();
    const fs::path dir = testing_support::claude_transcript_dir(m.tmp / "home" / ".claude", chat);
    EXPECT_EQ(read_file(dir / "ref-1.jsonl"), R"({"type":"user","cwd":")" + chat + "\"}\n");
    EXPECT_EQ(read_file(dir / "ref-1" / "notes.txt"), "seen in " + chat + "\n");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ref-1", "ref-1.jsonl", "ref-1/notes.txt"}));
  }
}

// The move to the cloud of S1, whose conversation ref-1 ran here in tmp/work: the server lists
// it waiting for this computer's turn until it is told the package is ready, "transferring"
// after, and has the cloud resume it once the drive reads it again.
void serve_move_there(Machine& m) {
  const bool ready = !m.sent("POST", "/v1/handoffs/H1:package-ready").empty();
  m.serve_h1(R"("from_side":"local","to_side":"cloud")", R"("status":"resumed")",
             ready ? R"("status":"transferring")" : R"("status":"waiting_turn")");
}

TEST(HandoffKillE2e, AMoveToTheCloudKilledIsUploadedAgainOnlyUntilItsPackageIsReady) {
  struct Case {
    const char* step;
    bool driven_again;
  };
  for (const Case& c : {Case{"handoff.uploaded", true}, Case{"handoff.package_ready", false}}) {
    SCOPED_TRACE(c.step);
    Machine m(serve_move_there);
    const fs::path work = m.tmp / "work";
    fs::create_directories(work);
    fs::create_directories(m.tmp / "data");
    {
      auto store = store::Store::open(m.tmp / "data" / "helper.sqlite3");
      ASSERT_TRUE(store);
      const json::Array last{json::Value("ref-1"), json::Value(fs::canonical(work).string())};
      ASSERT_TRUE(store->put("claude_code_last:S1", json::Value(last)));
    }
    testing_support::write_file(testing_support::claude_transcript_dir(m.tmp / "home" / ".claude", fs::canonical(work)) /
                                    "ref-1.jsonl",
                                "{\"said\":\"here\"}\n");
    m.server.on("POST", "/v1/handoffs/H1:upload-url",
                Reply::json(200, R"({"upload_url":")" + m.server.base_url() + R"(/put/1","package_ref":"pr-1"})"));
    m.server.on("PUT", "/put/1", Reply::json(200, "{}"));
    m.server.on("POST", "/v1/handoffs/H1:package-ready", Reply::json(200, "{}"));
    ASSERT_NO_FATAL_FAILURE(m.killed_at_then_started(c.step));
    Desktop& d = *m.desktop;
    const std::string status = c.driven_again ? "resumed" : "transferring";
    ASSERT_TRUE(d.saw(R"("handoffId":"H1","sessionId":"S1","toSide":"cloud","status":")" + status + "\"", 20s))
        << d.process().stderr_text();

    const auto puts = m.sent("PUT", "/put/1");
    ASSERT_EQ(puts.size(), c.driven_again ? 2u : 1u);
    auto bundle = sf::handoff::decode_package(puts.back().body);
    ASSERT_TRUE(bundle) << bundle.error().message();
    ASSERT_TRUE(bundle->files && bundle->files->size() == 1u);
    EXPECT_EQ(base64_decode((*bundle->files)[0].content_b64).value(), "{\"said\":\"here\"}\n");
    const auto ready = m.sent("POST", "/v1/handoffs/H1:package-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_NE(ready[0].body.find(R"("package_ref":"pr-1")"), std::string::npos) << ready[0].body;
  }
}

}  // namespace
