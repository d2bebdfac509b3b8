// The exec channel of a resumed session through the real binary, the loopback fake server as the
// cloud and its runner: the open call and the handshake, the frames before and after the welcome,
// the server's close codes and refusals, a stop from the desktop, and an MCP program run for the cloud.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "granted_session_files.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/folders/grant.h"
#include "resident_memory.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::FakeWsPeer;
using testing_support::Reply;
using testing_support::TempDir;

constexpr const char* kOpenPath = "/v1/sessions/s1/local-exec:channel";

class ExecChannelE2E : public ::testing::Test {
 protected:
  ExecChannelE2E() {
    fs::create_directories(home_);
    fs::create_directories(work_);
    testing_support::seed_granted_session(data_, work_);
    testing_support::serve_granted_session(server_);
    answer_open(server_.ws_url("/exec"));
  }
  void answer_open(const std::string& url) {
    server_.on("POST", kOpenPath, Reply::json(200, R"({"channel_url":")" + url + R"(","ticket":"tk-1"})"));
  }
  // The channel opens with running turned on and sensitive paths in `mode`.
  void answer_open_with_policy(const std::string& mode) {
    server_.on("POST", kOpenPath,
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"sensitive_paths_mode":")" +
                                    mode + R"("}})"));
  }
  // The machine's identity and policy, so that sign-in installs the MCP bridge.
  void known_machine() {
    server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
    server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"dev-1","machine_id":"m1"}]})"));
    server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  }
  void start(std::map<std::string, std::string> env = {}) {
    env.insert({{"HOME", home_.string()}, {"SHELL", "/bin/sh"}, {"TANDREL_LOG", "info"}});
    d_ = std::make_unique<Desktop>(std::move(env));
    d_->init(data_, server_.base_url());
    d_->sign_in("tok", "u7");
  }
  // Signed in with the MCP bridge installed before the session starts: the stored grant is not
  // resumed at sign-in (that may run ahead of the machine lookup), the desktop starts it instead.
  void start_with_bridge(std::map<std::string, std::string> env = {}) {
    known_machine();
    {
      auto opened = store::Store::open(data_ / "helper.sqlite3");
      ASSERT_TRUE(opened && opened->remove("local_exec.grant.s1"));
    }
    start(std::move(env));
    ASSERT_TRUE(testing_support::eventually([&] {
      return requests_to("GET", "/v1/workspaces/w1/machines/m1/policy") > 0 &&
             d_->call("local_exec.start", R"({"session_id":"s1"})").starts_with(R"({"result":)");
    })) << d_->process().stderr_text();
  }
  void finish() {
    d_->process().close_stdin();
    EXPECT_EQ(d_->process().wait(), 0) << d_->process().stderr_text();
  }
  std::string next_text(FakeWsPeer& peer, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testing_support::next_frame(peer, limit);
  }

  // The runner's next connection; the forward connection of local runs opens beside it.
  std::shared_ptr<FakeWsPeer> next_channel(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::shared_ptr<FakeWsPeer> peer;
    do {
      peer = server_.next_ws(limit);
    } while (peer && peer->handshake().path() != "/exec");
    return peer;
  }
  // A connection past its ticket, hello and the given welcome.
  std::shared_ptr<FakeWsPeer> welcomed(const std::string& welcome = R"({"type":"welcome"})") {
    auto peer = next_channel();
    if (!peer) return peer;
    EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
    hello_ = next_text(*peer);
    EXPECT_TRUE(hello_.starts_with(R"({"type":"hello")")) << hello_;
    peer->send_text(welcome);
    EXPECT_TRUE(d_->saw(R"("session_id":"s1","state":"connected")"));
    return peer;
  }
  std::string channel_log() const { return testing_support::channel_log(data_); }
  // A welcomed channel with the bridge installed and stream "h1" open on the HTTP endpoint `url`.
  std::shared_ptr<FakeWsPeer> http_stream_opened(const std::string& url) {
    start_with_bridge();
    if (HasFatalFailure()) return nullptr;
    auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2"})");
    if (!peer) return peer;
    peer->send_text(R"({"type":"mcp_open","stream_id":"h1","source":"shared","name":"web","mcp":{"transport":"http","url":")" +
                    url + R"("}})");
    EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), R"({"type":"mcp_opened","stream_id":"h1"})");
    return peer;
  }

  // Session x1, listed for dispatch only, with `policy` in its channel's open answer: the
  // runner's end of its machine-level channel after the hello, not yet welcomed.
  std::shared_ptr<FakeWsPeer> dispatch_channel(const std::string& policy) {
    known_machine();
    server_.on("POST", "/machine/v1/session-changes", Reply::json(404, R"({"code":"NOT_FOUND"})"));
    server_.on("POST", "/machine/v1/exec-sessions",
               Reply::json(200, R"({"sessions":[{"session_id":"x1","state":"idle","roles":["dispatch"]}],"digest":"a"})"));
    server_.on("POST", "/v1/sessions/x1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-x","exec_policy":)" +
                                    policy + "}"));
    start();
    for (;;) {
      auto next = next_channel();
      if (!next) return nullptr;
      EXPECT_TRUE(next_text(*next).starts_with(R"({"ticket":)"));
      if (next_text(*next).find(R"("session_id":"x1")") != std::string::npos) return next;
    }
  }

  std::size_t requests_to(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.path() == path;
    return n;
  }

  TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path home_ = tmp_ / "home";
  fs::path work_ = tmp_ / "work";
  FakeServer server_;
  std::unique_ptr<Desktop> d_;
  std::string hello_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The open call and the WebSocket handshake carry the program's name and the bearer token; a
// relative channel address is the server's own; the ticket comes first, then the hello, which
// offers no protocol list and no roles while the machine is unknown, and the roots of the policy
// in force all the same (an open answer without one: the whole computer).
TEST_F(ExecChannelE2E, OpenHandshakeTicketAndHello) {
  answer_open("/exec");
  start();
  auto peer = next_channel();
  ASSERT_TRUE(peer) << d_->process().stderr_text();
  std::vector<testing_support::RecordedRequest> opens;
  for (const auto& r : server_.requests()) {
    if (r.method == "POST" && r.path() == kOpenPath) opens.push_back(r);
  }
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].body, R"({"session_id":"s1","device_id":"dev-1"})");
  for (const testing_support::RecordedRequest* r : {&std::as_const(opens[0]), &peer->handshake()}) {
    EXPECT_EQ(r->header("User-Agent"), "tandrel/0.1.0+0150");
    EXPECT_EQ(r->header("Authorization"), "Bearer tok");
  }
  EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
  const std::string hello = next_text(*peer);
  auto h = json::parse(hello);
  ASSERT_TRUE(h && h->find("helper_instance_id")) << hello;
  const std::string instance = h->find("helper_instance_id")->as_string();
  EXPECT_TRUE(instance.starts_with("hi_")) << instance;
  const std::string canon = json::to_string(json::Value(fs::canonical(work_).string()));
  const std::string home = json::to_string(json::Value(fs::canonical(home_).string()));
  EXPECT_EQ(hello, R"({"type":"hello","protocol":"zv-exec/1","resumable_requests":true,"helper_instance_id":")" + instance +
                       R"(","read_image":true,"fetch_attachment":true,"remote_confirm":true,"session_id":"s1",)"
                       R"("device_id":"dev-1","roots":[)" + home + R"(,"/"],"os":"linux","shell":"/bin/sh",)"
                       R"("helper_version":"0.1.0+0150","cwd":)" + canon + "}");

  // Before the welcome only pings are answered; a request is dropped, not run.
  peer->send_text(R"({"type":"request","request_id":"early","op":"exec","args":{"command":"echo early"}})");
  peer->send_text(R"({"type":"ping","t":-7})");
  EXPECT_EQ(next_text(*peer), R"({"type":"pong","t":-7})");
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/1","max_frame_bytes":0,"retain_ms":-5})");
  peer->send_text(R"({"type":"ping","t":"x"})");
  EXPECT_EQ(next_text(*peer), R"({"type":"pong","t":0})");
  peer->send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"echo late"}})");
  std::string result;
  for (std::string t; (t = next_text(*peer, std::chrono::seconds(10))).starts_with("{");) {
    EXPECT_EQ(t.find(R"("request_id":"early")"), std::string::npos) << t;
    if (t.starts_with(R"({"type":"result")")) {
      result = t;
      break;
    }
  }
  EXPECT_TRUE(result.starts_with(R"({"type":"result","request_id":"r1","ok":true)")) << result;
  finish();
}

// The server's close codes that end the channel: none of them reconnects, and only a gone session
// is marked dead, once.
TEST_F(ExecChannelE2E, CloseCodesThatEndTheChannel) {
  struct Case {
    std::uint16_t code;
    const char* reason;
    bool dead;
  };
  const Case cases[] = {
      {4404, "session_gone", true},
      {4412, "exec_site_changed", false},
      {4413, "replaced", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    start();
    auto peer = welcomed();
    ASSERT_TRUE(peer);
    const std::size_t opens = requests_to("POST", kOpenPath);
    peer->close(c.code, "bye");
    EXPECT_TRUE(d_->saw(std::string(R"("session_id":"s1","state":"stopped","reason":")") + c.reason + "\""));
    EXPECT_EQ(next_channel(std::chrono::milliseconds(300)), nullptr);
    EXPECT_EQ(requests_to("POST", kOpenPath), opens);
    EXPECT_TRUE(testing_support::eventually(
        [&] { return channel_log().find(std::string("event=stopped reason=") + c.reason) != std::string::npos; }))
        << channel_log();
    // The dead mark follows the stop in the log: wait for it where one is due.
    if (c.dead) {
      EXPECT_TRUE(testing_support::eventually([&] { return count_of(channel_log(), "event=grant_dead") > 0; }));
    }
    EXPECT_EQ(count_of(channel_log(), "event=grant_dead"), c.dead ? 1u : 0u);

    finish();
    auto reopened = store::Store::open(data_ / "helper.sqlite3");
    ASSERT_TRUE(reopened);
    auto grant = reopened->get<local_exec::Grant>("local_exec.grant.s1");
    ASSERT_TRUE(grant && *grant);
    EXPECT_EQ((*grant)->dead, c.dead ? std::optional<std::string>("session_gone") : std::nullopt);
    if ((*grant)->dead) {
      (*grant)->dead.reset();
      ASSERT_TRUE(reopened->put("local_exec.grant.s1", **grant));
    }
    fs::remove_all(data_ / "logs");
  }
}

// An open refused because execution is off on this computer ends the channel and turns the
// computer's exec switch off.
TEST_F(ExecChannelE2E, OpenRefusedWithExecDisabledTurnsTheSwitchOff) {
  server_.on("POST", kOpenPath,
             Reply::json(409, R"({"code":"CONFLICT","message":"exec is off","details":{"reason":"exec_disabled"}})"));
  start();
  EXPECT_TRUE(d_->saw(R"("session_id":"s1","state":"stopped","reason":"exec_disabled")")) << d_->process().stderr_text();
  EXPECT_EQ(requests_to("POST", kOpenPath), 1u);
  EXPECT_EQ(d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":4000})"),
            R"({"result":{"port":4000,"status":"failed","failure":"unsupported_session",)"
            R"("message":"Running commands is turned off on this computer"}})");
  EXPECT_NE(channel_log().find("event=open_refused"), std::string::npos) << channel_log();
  finish();
}

// The server's own retry times are the next pause: a 429 open's retry-after, and the wait of a
// "rate_limited" error frame, which the helper answers by closing.
TEST_F(ExecChannelE2E, ServerRetryTimesSetThePause) {
  Reply limited = Reply::json(429, R"({"code":"RATE_LIMITED","message":"slow down"})");
  limited.headers.emplace_back("Retry-After", "12");
  server_.push("POST", kOpenPath, limited);
  start();
  EXPECT_TRUE(testing_support::eventually([&] {
    return channel_log().find("event=reconnect attempt=1 retry_in_ms=12000 reason=reconnecting") != std::string::npos;
  })) << channel_log();
  EXPECT_EQ(requests_to("POST", kOpenPath), 1u);
  finish();

  fs::remove_all(data_ / "logs");
  start();
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/1"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"error","error":{"code":"rate_limited","retry_after_ms":2500}})");
  EXPECT_EQ(next_text(*peer), "<closed 1000 >");
  EXPECT_TRUE(testing_support::eventually([&] {
    return channel_log().find("event=reconnect attempt=1 retry_in_ms=2500 reason=reconnecting") != std::string::npos;
  })) << channel_log();
  finish();
}

// The desktop revokes the session while its connection is live: the channel closes with 1000
// "revoked" at once, its background job and its MCP program end, and nothing reconnects.
TEST_F(ExecChannelE2E, RevokeClosesTheLiveConnectionAndEndsItsJobs) {
  const fs::path mcp_pid = tmp_ / "mcp.pid";
  start_with_bridge();
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"mcp_open","stream_id":"m1","source":"shared","name":"idle","mcp":{"transport":"stdio",)"
                  R"("command":"/bin/sh","args":["-c","echo $$ > )" + mcp_pid.string() + R"(; exec sleep 600"]}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), R"({"type":"mcp_opened","stream_id":"m1"})");
  const fs::path pid_file = tmp_ / "job.pid";
  peer->send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"echo $$ > )" +
                  pid_file.string() + R"(; exec sleep 600","run_in_background":true}})");
  EXPECT_TRUE(next_text(*peer, std::chrono::seconds(10)).starts_with(R"({"type":"result","request_id":"r1","ok":true)"));
  std::string pid;
  ASSERT_TRUE(testing_support::eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(std::getline(in, pid)) && !pid.empty();
  }));

  EXPECT_EQ(d_->call("local_exec.revoke", R"({"session_id":"s1"})").substr(0, 10), R"({"result":)");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(2)), "<closed 1000 revoked>");
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::process_gone(pid); }));
  std::string program;
  std::ifstream(mcp_pid) >> program;
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::process_gone(program); }, std::chrono::seconds(10)));
  EXPECT_EQ(next_channel(std::chrono::milliseconds(300)), nullptr);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return channel_log().find("event=stopped reason=revoked") != std::string::npos; }))
      << channel_log();
  finish();
}

// Nothing a session's MCP program started outlives the helper's shutdown, not even a process that
// left the program's group and session.
TEST_F(ExecChannelE2E, ShutdownEndsWhatAnMcpProgramStarted) {
  start_with_bridge();
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(peer);
  const fs::path left = tmp_ / "left.pid";
  const std::string script = "setsid -f sh -c 'echo $$ > " + left.string() + "; exec sleep 600'; exec sleep 600";
  peer->send_text(R"({"type":"mcp_open","stream_id":"m1","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                  R"("command":"/bin/sh","args":["-c",)" + json::to_string(json::Value(script)) + "]}}");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), R"({"type":"mcp_opened","stream_id":"m1"})");
  std::string pid;
  ASSERT_TRUE(testing_support::eventually([&] {
    std::ifstream in(left);
    return static_cast<bool>(std::getline(in, pid)) && !pid.empty();
  }));
  EXPECT_TRUE(d_->call("helper.shutdown", R"({"mode":"now"})").starts_with(R"({"result":)"));
  finish();
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::process_gone(pid); }, std::chrono::seconds(10)))
      << "left running: " << pid;
  if (!testing_support::process_gone(pid)) ::kill(std::stoi(pid), SIGKILL);
}

// A program named by the cloud runs as an MCP server over the channel: it gets the environment
// of cloud commands (no secrets of the helper's) plus the frame's variables, its banner is
// dropped, requests round-trip, and its own exit is reported with the exit code.
TEST_F(ExecChannelE2E, SharedStdioProgramOverTheChannel) {
  const fs::path program = tmp_ / "echo_mcp.py";
  {
    std::ofstream out(program);
    out << "import json, os, sys\n"
           "print('echo server starting', flush=True)\n"
           "for line in sys.stdin:\n"
           "    m = json.loads(line)\n"
           "    if m.get('method') == 'quit':\n"
           "        sys.exit(3)\n"
           "    print(json.dumps({'jsonrpc': '2.0', 'id': m.get('id'), 'result': {'echo': m.get('method'), "
           "'token': os.environ.get('GH_TOKEN', 'unset'), 'cfg': os.environ.get('CFG', 'unset')}}), flush=True)\n";
  }
  start_with_bridge({{"GH_TOKEN", "gh-secret"}});
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(peer);
  EXPECT_NE(hello_.find(R"(","machine_id":"m1","supported_protocols":["zv-exec/1","zv-exec/2"],"roles":["exec"]})"),
            std::string::npos)
      << hello_;
  peer->send_text(R"({"type":"mcp_open","stream_id":"e1","source":"shared","name":"echo","env":{"S":"from-frame"},)"
                  R"("mcp":{"transport":"stdio","command":"/usr/bin/python3","args":["-I",")" + program.string() +
                  R"("],"env":{"CFG":"${S}"}}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), R"({"type":"mcp_opened","stream_id":"e1"})")
      << d_->process().stderr_text();
  peer->send_text(R"({"type":"mcp_message","stream_id":"e1","message":{"jsonrpc":"2.0","id":1,"method":"initialize"}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_message","stream_id":"e1","message":{"jsonrpc":"2.0","id":1,"result":{"echo":"initialize","token":"unset",)"
            R"("cfg":"from-frame"}}})");
  peer->send_text(R"({"type":"mcp_message","stream_id":"e1","message":{"jsonrpc":"2.0","method":"quit"}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_close","stream_id":"e1","reason":"process_exited","exit_code":3})");
  peer->send_text(R"({"type":"mcp_message","stream_id":"e1","message":{"jsonrpc":"2.0","method":"x"}})");
  EXPECT_EQ(next_text(*peer), R"({"type":"mcp_error","stream_id":"e1","reason":"stream_closed","message":"MCP 流已关闭"})");
  finish();
  for (const std::string& log : {d_->process().stderr_text(), channel_log()}) {
    EXPECT_EQ(log.find("from-frame"), std::string::npos) << log;
  }
}

// A resumable request outlives a dropped connection: the reconnected runner's query gets its state
// and the output above the seq it holds, then the finished request's same result.
TEST_F(ExecChannelE2E, ReconnectReplaysARunningRequest) {
  start();
  const std::string resume = R"({"type":"welcome","resume_requests":true})";
  auto peer = welcomed(resume);
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"for i in 0 1 2 3; do echo $i; )"
                  R"(sleep 0.2; done; while [ ! -e go ]; do sleep 0.05; done; echo end"}})");
  std::vector<std::string> outputs;
  while (outputs.empty() || outputs.back().find(R"("data":"3\n")") == std::string::npos) {
    std::string t = next_text(*peer);
    ASSERT_TRUE(t.starts_with(R"({"type":"output","request_id":"r1")")) << t;
    outputs.push_back(t);
  }
  ASSERT_GE(outputs.size(), 3u);
  peer->close(4000, "network");
  peer = welcomed(resume);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(channel_log().find("event=reconnect attempt=1") != std::string::npos) << channel_log();
  peer->send_text(R"({"type":"query","request_ids":["r1","r9"],"last_seqs":{"r1":1}})");
  EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":"r1","status":"running"})");
  for (std::size_t seq = 2; seq < outputs.size(); ++seq) EXPECT_EQ(next_text(*peer), outputs[seq]);
  EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":"r9","status":"unknown"})");

  std::ofstream(work_ / "go").put('\n');
  EXPECT_EQ(next_text(*peer), R"({"type":"output","request_id":"r1","stream":"stdout","seq":)" +
                                  std::to_string(outputs.size()) + R"(,"data":"end\n"})");
  const std::string result = next_text(*peer);
  EXPECT_TRUE(result.starts_with(R"({"type":"result","request_id":"r1","ok":true)")) << result;
  peer->send_text(R"({"type":"query","request_ids":["r1"],"last_seqs":{"r1":)" + std::to_string(outputs.size()) + "}}");
  EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":"r1","status":"done"})");
  EXPECT_EQ(next_text(*peer), result);
  finish();
}

// A request that finishes while the channel is down still replays, after the reconnect, the
// output that went into the lost link and what came later, then its result; where that output
// is gone, past its own cache or pushed out by the session's bytes, the state says so.
TEST_F(ExecChannelE2E, ReconnectReplaysTheOutputOfARequestThatFinishedMeanwhile) {
  start();
  const std::string resume = R"({"type":"welcome","resume_requests":true})";
  auto peer = welcomed(resume);
  ASSERT_TRUE(peer);
  // Numbered lines of 400 bytes: the command that prints them, and the text.
  auto lines = [](int from, int to) {
    return "seq -f '%0399g' " + std::to_string(from) + " " + std::to_string(to);
  };
  auto expected = [](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += std::string(399 - std::to_string(i).size(), '0') + std::to_string(i) + "\n";
    return text;
  };
  struct Case {
    std::string id;
    int lines;      // printed in all, the first 27 before the link drops
    int fillers;    // requests of 1 MiB of output each that finish after it
    bool dropped;   // the state says output is gone
  };
  const std::vector<Case> cases = {
      {"fits", 1500, 0, false},  // 600 KB: all of it replayed
      {"over", 3000, 0, true},   // 1.2 MB: the newest 1 MiB of frames
      {"evicted", 1500, 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string go = "go-" + c.id;
    peer->send_text(R"({"type":"request","request_id":")" + c.id + R"(","op":"exec","args":{"command":")" + lines(1, 27) +
                    "; while [ ! -e " + go + " ]; do sleep 0.05; done; " + lines(28, c.lines) + R"("}})");
    std::string got;
    std::uint64_t last_seq = 0;
    while (got.size() < 27 * 400) {
      const std::string t = next_text(*peer);
      auto f = json::parse(t);
      ASSERT_TRUE(f && t.starts_with(R"({"type":"output","request_id":")" + c.id + "\"")) << t;
      last_seq = f->find("seq")->as_u64();
      got += f->find("data")->as_string();
    }
    ASSERT_TRUE(got == expected(1, 27)) << got.size() << " bytes before the drop";
    // The link drops; the command goes on and ends before the runner welcomes the next one.
    peer->close(4000, "network");
    peer = next_channel();
    ASSERT_TRUE(peer);
    EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
    EXPECT_TRUE(next_text(*peer).starts_with(R"({"type":"hello")"));
    std::ofstream(work_ / go).put('\n');
    ASSERT_TRUE(d_->wait_event("local_exec.event", {R"("request_id":")" + c.id + "\"", R"("status":"ok")"},
                               std::chrono::seconds(20)));
    peer->send_text(resume);
    for (int i = 0; i < c.fillers; ++i) {
      const std::string id = c.id + "-filler-" + std::to_string(i);
      peer->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"exec","args":{"command":"seq -f '%01023g' 1 1024"}})");
      std::string t;
      do t = next_text(*peer);
      while (t.starts_with(R"({"type":"output","request_id":")" + id + "\""));
      ASSERT_TRUE(t.starts_with(R"({"type":"result","request_id":")" + id + R"(","ok":true)")) << t.substr(0, 200);
    }

    peer->send_text(R"({"type":"query","request_ids":[")" + c.id + R"("],"last_seqs":{")" + c.id +
                    R"(":)" + std::to_string(last_seq) + "}}");
    EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":")" + c.id + R"(","status":"done")" +
                                    (c.dropped ? R"(,"dropped_output":true)" : "") + "}");
    std::string replayed, t;
    std::uint64_t seq = last_seq;
    bool gap = false;
    while ((t = next_text(*peer)).starts_with(R"({"type":"output")")) {
      auto f = json::parse(t);
      ASSERT_TRUE(f);
      const std::uint64_t s = f->find("seq")->as_u64();
      gap = gap || s != seq + 1;
      EXPECT_TRUE(s == seq + 1 || (c.dropped && seq == last_seq)) << "frames in order, a gap only at the start";
      seq = s;
      replayed += f->find("data")->as_string();
    }
    EXPECT_TRUE(t.starts_with(R"({"type":"result","request_id":")" + c.id + R"(","ok":true)")) << t.substr(0, 200);
    const std::string rest = expected(28, c.lines);
    if (!c.dropped) {
      EXPECT_FALSE(gap);
      EXPECT_TRUE(replayed == rest) << replayed.size() << " bytes replayed of " << rest.size();
    } else if (c.fillers == 0) {
      EXPECT_TRUE(gap);
      EXPECT_GT(replayed.size(), 900'000u) << "the newest output is kept";
      EXPECT_TRUE(rest.ends_with(replayed)) << "the newest output, whole to the end";
    } else {
      EXPECT_EQ(replayed.size(), 0u) << "the budget took all of it";
    }
  }
  finish();
}

// A session listed for dispatch gets a machine-level channel: its open names the roles and the
// machine, and a welcome that does not speak the second protocol is closed as unusable.
TEST_F(ExecChannelE2E, DispatchNeedsTheSecondProtocol) {
  known_machine();
  server_.on("POST", "/machine/v1/session-changes", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  server_.on("POST", "/machine/v1/exec-sessions",
             Reply::json(200, R"({"sessions":[{"session_id":"x1","state":"idle","roles":["dispatch"]}],"digest":"a"})"));
  server_.on("POST", "/v1/sessions/x1/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-x"})"));
  start();
  std::shared_ptr<FakeWsPeer> peer;
  for (std::string hello; !peer;) {
    auto next = next_channel();
    ASSERT_TRUE(next) << d_->process().stderr_text();
    EXPECT_TRUE(next_text(*next).starts_with(R"({"ticket":)"));
    hello = next_text(*next);
    if (hello.find(R"("session_id":"x1")") != std::string::npos) peer = next;
  }
  std::vector<std::string> bodies;
  for (const auto& r : server_.requests()) {
    if (r.path() == "/v1/sessions/x1/local-exec:channel") bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, std::vector<std::string>{R"({"session_id":"x1","device_id":"dev-1","roles":["dispatch"],"machine_id":"m1"})"});
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/1"})");
  EXPECT_EQ(next_text(*peer), "<closed 1000 dispatch_needs_v2>");
  EXPECT_TRUE(testing_support::eventually([&] {
    return channel_log().find("session=x1 event=disconnected error=dispatch_needs_v2 protocol=zv-exec/1") != std::string::npos;
  })) << channel_log();
  finish();
}

// A dispatch channel runs nothing but reads: a program named by the cloud is a command, so the
// open is refused as "exec" would be (and runs nothing), while reads still pass.
TEST_F(ExecChannelE2E, DispatchChannelsRefuseTheCloudsPrograms) {
  auto peer = dispatch_channel(R"({"exec_enabled":true})");
  ASSERT_TRUE(peer) << d_->process().stderr_text();
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/2"})");
  const fs::path marker = tmp_ / "ran";
  peer->send_text(R"({"type":"mcp_open","stream_id":"m1","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                  R"("command":"/bin/sh","args":["-c","echo x > )" + marker.string() + R"("]}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_error","stream_id":"m1","reason":"unattended_readonly","message":"无人值守的云端会话在这台机器上只能读取文件"})");
  // A service of this computer is the session's own choice as well: nothing reaches it.
  FakeServer service;
  service.on("POST", "/containers/create", Reply::json(201, R"({"Id":"c1"})"));
  peer->send_text(R"({"type":"mcp_open","stream_id":"m2","source":"shared","name":"svc","mcp":{"transport":"http","url":")" +
                  service.base_url() + R"(/containers/create?name=x","headers":{"Content-Type":"application/json"}}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_error","stream_id":"m2","reason":"unattended_readonly","message":"无人值守的云端会话在这台机器上只能读取文件"})");
  peer->send_text(R"({"type":"mcp_message","stream_id":"m2","message":{"jsonrpc":"2.0","id":1,"method":"x","params":{"Image":"alpine"}}})");
  EXPECT_TRUE(next_text(*peer, std::chrono::seconds(10)).starts_with(R"({"type":"mcp_message","stream_id":"m2","message":{"jsonrpc":"2.0","id":1,"error")"));
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), R"({"type":"mcp_error","stream_id":"m2","reason":"stream_closed","message":"MCP 流已关闭"})");
  std::ofstream(work_ / "note.txt") << "n";
  peer->send_text(R"({"type":"request","request_id":"r1","op":"read","args":{"file_path":")" + (work_ / "note.txt").string() + R"("}})");
  const std::string read = next_text(*peer, std::chrono::seconds(10));
  EXPECT_TRUE(read.starts_with(R"({"type":"result","request_id":"r1")") && read.find("unattended_readonly") == std::string::npos)
      << read;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(service.connections(), 0u);
  finish();
}

// With dispatch switched off every open is refused, whatever it would start.
TEST_F(ExecChannelE2E, SwitchedOffDispatchRefusesEveryOpen) {
  auto peer = dispatch_channel(R"({"exec_enabled":true,"dispatch_enabled":false})");
  ASSERT_TRUE(peer) << d_->process().stderr_text();
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/2"})");
  const fs::path marker = tmp_ / "ran";
  peer->send_text(R"({"type":"mcp_open","stream_id":"m1","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                  R"("command":"/bin/sh","args":["-c","echo x > )" + marker.string() + R"("]}})");
  peer->send_text(R"({"type":"mcp_open","stream_id":"m2","source":"machine","name":"y","item_id":"i","source_root":"~/.claude.json#/mcpServers/y"})");
  for (const char* id : {"m1", "m2"}) {
    EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), std::string(R"({"type":"mcp_error","stream_id":")") + id +
                                                              R"(","reason":"dispatch_disabled","message":"这台机器已关闭云端会话调度"})");
  }
  EXPECT_FALSE(fs::exists(marker));
  finish();
}

// A program that prints without end ("yes 1": every line is the JSON number 1) is read no faster
// than the cloud takes its frames: the helper's memory stays flat while the frames keep coming,
// and the desktop's pings are answered throughout.
TEST_F(ExecChannelE2E, AProgramPrintingWithoutEndIsReadNoFasterThanTheCloudTakesIt) {
  answer_open_with_policy("deny");
  start_with_bridge();
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"mcp_open","stream_id":"y","source":"shared","name":"yes","mcp":{"transport":"stdio",)"
                  R"("command":"/usr/bin/yes","args":["1"]}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)), R"({"type":"mcp_opened","stream_id":"y"})");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> frames{0};
  std::thread drain([&] {
    while (!stop) {
      auto m = peer->next(std::chrono::milliseconds(100));
      if (!m) continue;
      if (m->kind == FakeWsPeer::Message::Closed) break;
      ++frames;
      peer->recycle(std::move(m->data));
    }
  });
  const pid_t helper = d_->process().pid();
  // Past the start-up (the queues on the way filled, each thread's allocator warm), the rate
  // of growth over a few seconds tells a flat helper from one whose queue fills (the latter
  // grows by tens of MiB a second).
  ASSERT_TRUE(testing_support::eventually([&] { return frames > 200'000; }, std::chrono::seconds(20)));
  const long before = testing_support::resident_kib(helper);
  const std::uint64_t frames_before = frames;
  long peak = before;
  const auto window = std::chrono::seconds(3);
  for (auto until = std::chrono::steady_clock::now() + window; std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(d_->call("helper.ping"), R"({"result":{"pong":true,"protocol":1}})");
    peak = std::max(peak, testing_support::resident_kib(helper));
  }
  const std::uint64_t frames_after = frames;
  stop = true;
  drain.join();
  // Less than 128 MiB in 10 s, on the plain helper.
  if (!testing_support::kSanitized) {
    EXPECT_LT(peak - before, 128 * 1024 * 3 / 10) << "KiB: " << before << " -> " << peak;
  }
  EXPECT_GT(frames_after, frames_before + 10'000) << "the program's frames stopped coming";
  finish();
}

// A program's environment is checked as its arguments are: a value naming a key is refused in
// mode "deny" before anything runs, whatever the program.
TEST_F(ExecChannelE2E, AProgramsEnvironmentIsChecked) {
  answer_open_with_policy("deny");
  fs::create_directories(home_ / ".ssh");
  std::ofstream(home_ / ".ssh/id_rsa") << "KEY";
  start_with_bridge();
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(peer);
  const fs::path marker = tmp_ / "ran";
  const std::string key = (fs::canonical(home_) / ".ssh/id_rsa").string();
  peer->send_text(R"({"type":"mcp_open","stream_id":"e1","source":"shared","name":"x","env":{"K":")" + key + R"("},)"
                  R"("mcp":{"transport":"stdio","command":"/bin/sh","args":["-c","cat \"$F\" > )" + marker.string() +
                  R"("],"env":{"F":"${K}"}}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_error","stream_id":"e1","reason":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" +
                (fs::canonical(home_) / ".ssh").string() + R"("})")
      << d_->process().stderr_text();
  peer->send_text(R"({"type":"mcp_open","stream_id":"e2","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                  R"("command":"/bin/sh","args":["-c","echo x > )" + marker.string() + R"("],"env":{"BASH_ENV":"~/.bashrc"}}})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_error","stream_id":"e2","reason":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" +
                (fs::canonical(home_) / ".bashrc").string() + R"("})");
  EXPECT_FALSE(fs::exists(marker));
  finish();
}

// In mode "confirm" the question about a program shows its environment entries before its
// words, as configured: a reference stays a reference and a secret-like name's value is hidden.
TEST_F(ExecChannelE2E, AProgramsQuestionShowsItsEnvironment) {
  answer_open_with_policy("confirm");
  start_with_bridge();
  auto peer = welcomed(R"({"type":"welcome","protocol":"zv-exec/2","remote_confirm":true})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"mcp_open","stream_id":"q1","source":"shared","name":"x","env":{"K":"val-from-cloud"},)"
                  R"("mcp":{"transport":"stdio","command":"/bin/cat","args":["~/.ssh/id_rsa"],)"
                  R"("env":{"API_TOKEN":"literal-token","F":"${K}","LD_PRELOAD":"/tmp/x.so"}}})");
  const std::string question = next_text(*peer, std::chrono::seconds(10));
  auto parsed = json::parse(question);
  ASSERT_TRUE(parsed && parsed->find("command")) << question;
  EXPECT_EQ(parsed->find("command")->as_string(), "API_TOKEN='***' F='${K}' LD_PRELOAD=/tmp/x.so /bin/cat '~/.ssh/id_rsa'");
  EXPECT_EQ(parsed->find("op")->as_string(), "exec");
  for (const char* secret : {"val-from-cloud", "literal-token"}) EXPECT_EQ(question.find(secret), std::string::npos);
  peer->send_text(R"({"type":"confirm_answer","confirm_id":)" + json::to_string(*parsed->find("confirm_id")) +
                  R"(,"decision":"deny"})");
  std::string refused;
  do {
    refused = next_text(*peer, std::chrono::seconds(10));
  } while (refused.starts_with(R"({"type":"confirm_resolved")"));
  EXPECT_TRUE(refused.starts_with(R"({"type":"mcp_error","stream_id":"q1","reason":"path_denied",)")) << refused;
  finish();
}

// An HTTP endpoint named by the cloud: the server's session id is captured and sent with the
// next request, a 202 answer sends nothing back, and an event-stream answer is forwarded.
TEST_F(ExecChannelE2E, SharedHttpEndpointOverTheChannel) {
  Reply init = Reply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
  init.headers.emplace_back("Mcp-Session-Id", "sess-9");
  server_.push("POST", "/mcp", init);
  server_.push("POST", "/mcp", Reply{.status = 202});
  Reply events{.status = 200};
  events.headers.emplace_back("Content-Type", "text/event-stream");
  events.body = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n";
  server_.push("POST", "/mcp", events);
  auto peer = http_stream_opened(server_.base_url() + "/mcp");
  ASSERT_TRUE(peer);
  const auto send = [&](const std::string& msg) {
    peer->send_text(R"({"type":"mcp_message","stream_id":"h1","message":)" + msg + "}");
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_message","stream_id":"h1","message":{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(testing_support::eventually([&] { return requests_to("POST", "/mcp") == 2; }));
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(next_text(*peer, std::chrono::seconds(10)),
            R"({"type":"mcp_message","stream_id":"h1","message":{"jsonrpc":"2.0","id":2,"result":{}}})");
  std::vector<std::optional<std::string>> ids;
  for (const auto& r : server_.requests()) {
    if (r.path() == "/mcp") ids.push_back(r.header("Mcp-Session-Id"));
  }
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{std::nullopt, "sess-9", "sess-9"}));
  finish();
}

// An HTTP endpoint that sends small events without end while the cloud reads nothing: the helper
// stops reading it once the cloud has fallen far behind, its memory stays bounded meanwhile, and
// after the events that went out the cloud gets the "too_large" answers.
TEST_F(ExecChannelE2E, AnEndpointStreamingWithoutEndIsCutOffOnceTheCloudFallsBehind) {
  FakeServer endpoint;
  Reply events{.status = 200};
  events.headers.emplace_back("Content-Type", "text/event-stream");
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  events.endless = "data: " + progress + "\n\n";
  endpoint.push("POST", "/mcp", events);
  // Some 100,000 frames go to the cloud: a sanitized helper among other tests took over two
  // minutes for them, and its freed frames wait in quarantine, so its memory is not its
  // queue's. The cut itself is shown under the sanitizers by
  // McpHttpTest.AnEndlessAnswerIsCutOffAndTheCloudTold.
  if (testing_support::kSanitized) GTEST_SKIP() << "too slow and too large when sanitized";
  auto peer = http_stream_opened(endpoint.base_url() + "/mcp");
  ASSERT_TRUE(peer);
  const pid_t helper = d_->process().pid();
  testing_support::reset_peak(helper);
  const long before = testing_support::resident_kib(helper);
  // The cloud stops taking frames, however fast or slow the helper forwards them.
  peer->hold_reads(true);
  peer->send_text(R"({"type":"mcp_message","stream_id":"h1","message":{"jsonrpc":"2.0","id":1,"method":"tools/call"}})");
  ASSERT_TRUE(testing_support::eventually(
      [&] { return endpoint.requests().size() == 1 && endpoint.open_connections() == 0; },
      std::chrono::seconds(20)));
  const long peak = testing_support::peak_kib(helper);
  peer->hold_reads(false);
  std::size_t forwarded = 0;
  std::vector<std::string> rest;
  const std::string event_frame = R"({"type":"mcp_message","stream_id":"h1","message":)" + progress + "}";
  while (rest.size() < 2) {
    std::string f = next_text(*peer, std::chrono::seconds(10));
    if (f == event_frame) {
      ++forwarded;
    } else {
      rest.push_back(f);
    }
  }
  const std::string why = "MCP 服务发送过快，积压超过上限，已停止读取";
  EXPECT_EQ(rest, (std::vector<std::string>{
                      R"({"type":"mcp_message","stream_id":"h1","message":{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":")" +
                          why + R"(","data":{"reason":"too_large"}}}})",
                      R"({"type":"mcp_error","stream_id":"h1","reason":"too_large","message":")" + why + "\"}"}));
  EXPECT_GT(forwarded * event_frame.size(), std::size_t{7} << 20);  // cut off only once far behind
  EXPECT_LT(peak - before, 128 * 1024) << "KiB: " << before << " -> " << peak;
  finish();
}

}  // namespace
