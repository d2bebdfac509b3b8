// The fixture of the local-run end-to-end tests: the real binary with the stand-in "claude" on
// PATH, against the loopback fake server that registers session S1's run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_client.h"
#include "fake_claude.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "temp_dir.h"

namespace local_run_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::FakeWsPeer;
using testing_support::Reply;
using testing_support::TempDir;

// Scripts both ends of a local run: the constructor sets the server's canned replies and
// scenario() the agent's steps. start() launches the helper and signs it in, then forward()
// accepts its websocket and completes the handshake. Results come back from two places, the
// requests the server recorded and the input file under "rec". Both are read afresh on each call,
// so a test can poll them while the process is still working.
class LocalRunE2e : public ::testing::Test {
 protected:
  LocalRunE2e() {
    testing_support::write_fake_claude(tmp_ / "bin");
    fs::create_directories(tmp_ / "rec");
    fs::create_directories(tmp_ / "home");
    server_.on("POST", "/v1/devices",
               Reply::json(201, R"({"device_id":"d-1","client_device_id":"cd-1","name":"Box","platform":"linux",)"
                                R"("status":"active","created_at":"t"})"));
    session("S1", R"({"id":"S1","control_side":"local","control_epoch":3})");
    server_.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-1","control_epoch":3})"));
    server_.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  }
  // Sets what the server answers when session `id` is fetched; a test can use it to describe a
  // session other than the constructor's S1.
  void session(const std::string& id, const std::string& body) {
    server_.on("GET", "/v1/sessions/" + id, Reply::json(200, body));
  }
  // Truncation makes each call replace the whole script, and the stream closes on return, so the
  // steps are on disk by then.
  void scenario(const std::vector<std::string>& steps) {
    std::ofstream out(tmp_ / "scenario", std::ios::trunc);
    for (auto& s : steps) out << s << "\n";
  }
  // Through `wrapper` when given, which takes the helper's path among its `args`; with `env`
  // besides the agent's.
  std::unique_ptr<Desktop> start(std::string wrapper = TANDREL_BINARY, std::vector<std::string> args = {},
                                 std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a value the caller passed in `env` wins over these
    // defaults. The temp "bin" comes first in PATH, so the fake agent is found before an installed
    // one.
    env.emplace("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");
    env.emplace("HOME", (tmp_ / "home").string());
    env.emplace("FAKE_CLAUDE_SCENARIO", (tmp_ / "scenario").string());
    env.emplace("FAKE_CLAUDE_RECORD", (tmp_ / "rec").string());
    auto d = std::make_unique<Desktop>(std::move(wrapper), std::move(env), std::vector<std::string>{"ANTHROPIC_API_KEY"}, 20s,
                                       std::move(args));
    d->init(tmp_ / "data", server_.base_url());
    d->sign_in("tok-1", "u1");
    return d;
  }
  // The forward connection, up: its connect frame checked, "connected" sent.
  std::shared_ptr<FakeWsPeer> forward() {
    // Null means no connection came within 10 s, so callers check the result. A wrong connect
    // frame fails the test but still gets "connected".
    auto ws = server_.next_ws(10s);
    if (!ws) return nullptr;
    auto first = ws->next(10s);
    EXPECT_TRUE(first && first->data ==
                             R"({"type":"connect","id":"c1","data":{"token":"tok-1","device_id":"cd-1","client_version":"1.2.3"}})")
        << (first ? first->data : "nothing");
    ws->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":500}})");
    return ws;
  }
  // Every uploaded event, in upload order.
  std::vector<json::Value> uploaded(const std::string& session_id = "S1") {
    std::vector<json::Value> out;
    for (const auto& r : server_.requests()) {
      if (r.method != "POST" || r.path() != "/v1/sessions/" + session_id + "/local-events") continue;
      auto body = json::parse(r.body);
      for (const auto& e : body->find("events")->as_array()) out.push_back(e);
    }
    return out;
  }
  // Searches the re-serialized event, so `part` has to match the writer's compact form, without
  // spaces after colons or commas.
  bool uploaded_has(const std::string& part, const std::string& session_id = "S1") {
    for (const auto& e : uploaded(session_id)) {
      if (json::to_string(e).find(part) != std::string::npos) return true;
    }
    return false;
  }
  // A cloud message of session S1 as the forward connection brings it.
  static std::string forward_of(int seq, const std::string& id, const std::string& text) {
    // The arguments are pasted in unescaped: a quote or backslash in `text` must already be
    // JSON-escaped. `seq` becomes a bare number.
    return R"({"type":"event","data":{"stream":"user","session_id":"S1","type":"session.message_forward","seq":)" +
           std::to_string(seq) + R"(,"payload":{"clientMsgId":")" + id + R"(","session_id":"S1","text":")" + text + R"("}}})";
  }
  std::vector<std::string> input() { return testing_support::read_lines(tmp_ / "rec" / "input"); }
  // The lines of the agent's input that hold `part`.
  std::size_t input_count(const std::string& part) {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a line holding `part` twice still counts once.
    for (const auto& l : input()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool input_has(const std::string& part) {
    for (const auto& l : input()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before the server and so destroyed after it.
  TempDir tmp_;
  FakeServer server_;
};

}  // namespace local_run_e2e
