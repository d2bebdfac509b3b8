// The session's MCP host against small server programs: opening and its refusals, variable
// filling, routing, the frame limit, process ends, closes with the grace kill, generations.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "eventually.h"
#include "fake_server.h"
#include "log_capture.h"
#include "mcp_bridge_support.h"
#include "local_exec/mcp/vars.h"
#include "temp_dir.h"

namespace {

using namespace mcp_test;
using testing_support::eventually;
using testing_support::process_running;
using testing_support::write_program;

TEST(McpVars, ExpandsOnlyWellFormedReferences) {
  const mcp::Vars vars = {{"A", "1"}, {"B_2", "two"}, {"REF", "${A}"}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"x${A}y", "x1y"},        {"${A}${B_2}", "1two"},   {"${}", "${}"},         {"${A-B}", "${A-B}"},
      {"${A", "${A"},           {"$A", "$A"},             {"${REF}", "${A}"},     {"a${MISSING}b", "ab"},
      {"${A}${", "1${"},        {"${ A}", "${ A}"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::expand_vars(c.text, vars, false).value(), c.want) << c.text;
  EXPECT_EQ(mcp::expand_vars("k=${B_2}${MISSING}${OTHER}", vars, true).error(), "MISSING");
  EXPECT_EQ(mcp::expand_vars("${A-B}$A", vars, true).value(), "${A-B}$A");
}

TEST(McpVars, CloudProgramsStartWithoutAgentHelperAndSecretVariables) {
  mcp::Vars in = {{"PATH", "/bin"},         {"HOME", "/h"},        {"anthropic_base", "x"}, {"CLAUDECODE", "1"},
                  {"Codex_home", "x"},      {"ZV_X", "x"},         {"tandrel_y", "x"},      {"GH_TOKEN", "x"},
                  {"my_api_key", "x"},      {"DB_PASSWD", "x"},    {"MONKEY", "x"},         {"LANG", "C"},
                  {"CLAUDECODEX", "x"},     {"OPENAIX", "kept"}};
  mcp::Vars want = {{"PATH", "/bin"}, {"HOME", "/h"}, {"LANG", "C"}, {"OPENAIX", "kept"}};
  EXPECT_EQ(mcp::command_vars(in), want);
}

TEST(McpJsonRpc, ErrorCarriesTheIdAsItWasAndTheReason) {
  EXPECT_EQ(json::to_string(mcp::jsonrpc_error(json::Value("a7"), "stream_closed", "m")),
            R"({"jsonrpc":"2.0","id":"a7","error":{"code":-32001,"message":"m","data":{"reason":"stream_closed"}}})");
  EXPECT_EQ(json::to_string(mcp::jsonrpc_error(json::Value(-3), "too_large", "m")),
            R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32001,"message":"m","data":{"reason":"too_large"}}})");
}

class McpHostTest : public ::testing::Test {
 protected:
  McpHostTest() : rt_(2, 1) {
    rt_.start();
    clock_ = std::make_shared<rt::ManualClock>();
    resolver_ = std::make_shared<FakeResolver>();
    local_exec::McpHostOptions options;
    options.clock = clock_;
    host_ = local_exec::McpHost::create("sess-1", resolver_, options);
    gen_ = attach();
  }
  ~McpHostTest() override {
    host_->close_all();
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      EXPECT_TRUE(eventually([&] { return !process_running(p); })) << "left running: " << p;
    }
    EXPECT_TRUE(eventually(no_children)) << "a server program was left running";
  }

  std::uint64_t attach(std::uint64_t max = 1 << 20) {
    auto [tx, rx] = rt::channel<std::string>();
    out_ = std::make_unique<Outbox>(std::move(rx));
    return host_->attach(std::move(tx), max);
  }
  void frame(const std::string& text) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    host_->on_frame(*v);
  }
  std::filesystem::path program(const std::string& name, const std::string& body) {
    return write_program(tmp_.path(), name, body);
  }
  // Opens a stdio stream and answers the pid its program reports first.
  pid_t open_reporting(const std::string& id, const std::filesystem::path& prog) {
    frame(open_stdio(id, prog.string()));
    EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":")" + id + R"("})");
    json::Value first = out_->next_message();
    const json::Value* pid = first.find("pid");
    if (!pid || !pid->is_u64()) {
      ADD_FAILURE() << "no pid from " << prog;
      return 0;
    }
    pids_.push_back(static_cast<pid_t>(pid->as_u64()));
    return pids_.back();
  }

  rt::Runtime rt_;
  testing_support::TempDir tmp_;
  std::shared_ptr<rt::ManualClock> clock_;
  std::shared_ptr<FakeResolver> resolver_;
  std::shared_ptr<local_exec::McpHost> host_;
  std::unique_ptr<Outbox> out_;
  std::uint64_t gen_ = 0;
  std::vector<pid_t> pids_;
};

TEST_F(McpHostTest, RefusedOpensAnswerTheirReasonAndLeaveNothing) {
  testing_support::FakeServer server;
  const std::string creds_url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/mcp";
  struct Case {
    std::string frame;
    std::string reason;
    std::string message;
  } cases[] = {
      {R"({"type":"mcp_open","stream_id":"s","source":7})", "start_failed", "mcp_open 帧不合规"},
      {R"({"type":"mcp_open","stream_id":"s","source":"machine","item_id":"i"})", "item_unavailable",
       "缺少清单项 ID 或来源位置"},
      {R"({"type":"mcp_open","stream_id":"s","source":"project","item_id":"i","source_root":"/r"})",
       "item_unavailable", "gone"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":null})", "start_failed", "共享 MCP 缺少配置"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","env":{"A":"1"},"mcp":{"transport":"stdio","command":"x","env":{"K":"${A}${API_TOKEN}"}}})",
       "secret_missing", "MCP 需要的变量 API_TOKEN 没有下发到这台机器（不在它的密钥白名单里）"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http","url":"http://h/","headers":{"Authorization":"Bearer ${AUTH}"}}})",
       "secret_missing", "MCP 需要的变量 AUTH 没有下发到这台机器（不在它的密钥白名单里）"},
      {R"({"type":"mcp_open","stream_id":"s","source":"Shared","mcp":{"transport":"stdio","command":"x"}})",
       "start_failed", "不认识的 MCP 来源"},
      {R"({"type":"mcp_open","stream_id":"s","source":"","mcp":{"transport":"stdio","command":"x"}})",
       "start_failed", "不认识的 MCP 来源"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","transport":"stdio","mcp":{"transport":"STDIO","command":"x"}})",
       "start_failed", "不支持的 MCP 传输方式"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"","command":"x"}})", "start_failed",
       "不支持的 MCP 传输方式"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"stdio","command":""}})",
       "start_failed", "MCP 配置缺少 command"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"stdio","command":"no-such-program-here"}})",
       "start_failed", "启动 MCP 进程失败：entity not found"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http"}})", "start_failed",
       "MCP 配置缺少 url"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http","url":"::not a url"}})",
       "start_failed", "MCP 地址不合规"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http","url":"ftp://127.0.0.1/"}})",
       "start_failed", "MCP 地址须为 http(s) 且不内嵌凭据"},
      {R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http","url":)" + json_text(creds_url) + "}}",
       "start_failed", "MCP 地址须为 http(s) 且不内嵌凭据"},
  };
  std::size_t reported = 0;
  for (const auto& c : cases) {
    frame(c.frame);
    EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"s","reason":")" + c.reason + R"(","message":")" +
                                c.message + R"("})")
        << c.frame;
    EXPECT_EQ(host_->stream_count(), 0u);
    if (c.message == "mcp_open 帧不合规") continue;
    ++reported;
    ASSERT_EQ(resolver_->events().size(), reported);
    EXPECT_NE(resolver_->events().back().find(R"("result":"failed","reason":")" + c.reason + "\""), std::string::npos);
  }
  // A message for the refused stream reaches no server either.
  frame(message("s", R"({"jsonrpc":"2.0","method":"ping","id":1})"));
  out_->next();
  out_->next();
  EXPECT_EQ(server.connections(), 0u);

  resolver_->enabled = false;
  frame(open_stdio("s", "/bin/cat"));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"s","reason":"exec_disabled","message":"运行机器关闭了执行，桥接的 MCP 无法启动"})");
}

TEST_F(McpHostTest, StdioRoundTripsAndSkipsWhatIsNotOneJsonValue) {
  testing_support::LogCapture log;
  auto prog = program("echo-srv", R"(
echo "echo server 1.0 starting"
printf '  {"jsonrpc":"2.0","id":0,"result":{}}\r\n'
echo '{"a":1} {"b":2}'
echo '{"a":1} tail'
printf '   \n\n\t\n'
echo '[{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":2,"result":2}]'
while IFS= read -r line; do printf '%s\n' "$line"; done
)");
  frame(open_stdio("s1", prog.string()));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"s1"})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s1","message":{"jsonrpc":"2.0","id":0,"result":{}}})");
  EXPECT_EQ(out_->next(),
            R"({"type":"mcp_message","stream_id":"s1","message":[{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":2,"result":2}]})");
  frame(message("s1", R"({"jsonrpc":"2.0","id":"q","method":"tools/list","params":{"t":"a\nb"}})"));
  frame(message("s1", "[1,2]"));
  frame(R"({"type":"mcp_message","stream_id":"s1"})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s1","message":{"jsonrpc":"2.0","id":"q","method":"tools/list","params":{"t":"a\nb"}}})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s1","message":[1,2]})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s1","message":null})");
  EXPECT_EQ(log.count("mcp stdout non-json line skipped"), 3u);
  EXPECT_EQ(log.text().find("echo server 1.0"), std::string::npos);
  // Opening the same id again starts nothing new and reports nothing.
  frame(open_stdio("s1", prog.string()));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"s1"})");
  EXPECT_EQ(resolver_->events(), std::vector<std::string>{
      R"({"session_id":"sess-1","stream_id":"s1","source":"shared","name":"srv","result":"opened","at":"2023-11-14T22:13:20.000Z"})"});
  EXPECT_EQ(log.count("starting"), 0u);
}

TEST_F(McpHostTest, ProgramEndsAreReportedOnlyForTheStreamStillInTheTable) {
  frame(open_stdio("exit3", program("exit3", "exit 3").string()));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"exit3"})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_close","stream_id":"exit3","reason":"process_exited","exit_code":3})");
  EXPECT_TRUE(eventually([&] { return host_->stream_count() == 0; }));

  pid_t killed = open_reporting("sig", program("sig", R"(echo "{\"pid\":$$}"; exec sleep 1000)"));
  ::kill(killed, SIGKILL);
  EXPECT_EQ(out_->next(), R"({"type":"mcp_close","stream_id":"sig","reason":"process_exited"})");

  // A message to a stream that has ended: the request gets its JSON-RPC error first.
  frame(message("exit3", R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"exit3","message":{"jsonrpc":"2.0","id":9,"error":{"code":-32001,"message":"MCP 流已关闭，下一次调用会重开","data":{"reason":"stream_closed"}}}})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"exit3","reason":"stream_closed","message":"MCP 流已关闭"})");
  for (const char* not_request : {R"({"jsonrpc":"2.0","method":"note"})", R"({"jsonrpc":"2.0","id":9,"result":{}})",
                                  R"({"jsonrpc":"2.0","id":null,"method":"x"})"}) {
    frame(message("exit3", not_request));
    EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"exit3","reason":"stream_closed","message":"MCP 流已关闭"})");
  }

  // Closed by the cloud and at once opened again under the same id: the first program's end
  // neither removes nor reports the new stream.
  auto quits_on_term = program("term", R"(echo "{\"pid\":$$}"; trap 'exit 0' TERM; while :; do sleep 0.05; done)");
  pid_t first = open_reporting("re", quits_on_term);
  frame(R"({"type":"mcp_close","stream_id":"re"})");
  pid_t second = open_reporting("re", quits_on_term);
  EXPECT_TRUE(eventually([&] { return !process_running(first); }));
  EXPECT_TRUE(process_running(second));
  frame(R"({"type":"mcp_close","stream_id":"unknown"})");
  frame(message("probe", "{}"));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"probe","reason":"stream_closed","message":"MCP 流已关闭"})");
  EXPECT_EQ(host_->stream_count(), 1u);
}

TEST_F(McpHostTest, ClosedProgramThatIgnoresTermIsKilledWithItsGroupAfterTheGrace) {
  auto stubborn = program("stubborn", R"(trap '' TERM; sleep 1000 & echo "{\"pid\":$$,\"child\":$!}"; wait; wait)");
  frame(open_stdio("s", stubborn.string()));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"s"})");
  json::Value first = out_->next_message();
  ASSERT_TRUE(first.find("pid") && first.find("child"));
  auto pid = static_cast<pid_t>(first.find("pid")->as_u64());
  auto child = static_cast<pid_t>(first.find("child")->as_u64());
  pids_ = {pid, child};
  frame(R"({"type":"mcp_close","stream_id":"s"})");
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(4999ms);
  EXPECT_TRUE(process_running(pid));
  EXPECT_TRUE(process_running(child));
  clock_->advance(1ms);
  EXPECT_TRUE(eventually([&] { return !process_running(pid) && !process_running(child); }));
  frame(message("probe", "{}"));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"probe","reason":"stream_closed","message":"MCP 流已关闭"})");
  EXPECT_EQ(out_->waiting(), 0u);
}

TEST_F(McpHostTest, DetachClosesOnlyTheStreamsOfItsGeneration) {
  auto quits_on_term = program("term", R"(echo "{\"pid\":$$}"; trap 'exit 0' TERM; while :; do sleep 0.05; done)");
  pid_t old_stream = open_reporting("old", quits_on_term);
  auto* first_out = out_.release();
  std::uint64_t second = attach();
  EXPECT_EQ(second, gen_ + 1);
  pid_t new_stream = open_reporting("new", quits_on_term);
  host_->detach(gen_);  // not the attached generation: nothing changes
  EXPECT_EQ(host_->stream_count(), 2u);
  delete first_out;

  // Connection of the new generation gone: its stream closes, the older one stays.
  host_->detach(second);
  EXPECT_TRUE(eventually([&] { return !process_running(new_stream); }));
  EXPECT_TRUE(process_running(old_stream));
  EXPECT_EQ(host_->stream_count(), 1u);
  // Nothing goes out while detached, not even an open's answer or event.
  frame(open_stdio("later", quits_on_term.string()));
  EXPECT_EQ(host_->stream_count(), 1u);
  EXPECT_EQ(resolver_->events().size(), 2u);

  // close_all leaves the attachment, so a new open works at once.
  attach();
  host_->close_all();
  EXPECT_EQ(host_->stream_count(), 0u);
  EXPECT_TRUE(eventually([&] { return !process_running(old_stream); }));
  open_reporting("again", quits_on_term);
  EXPECT_EQ(host_->stream_count(), 1u);
}

TEST_F(McpHostTest, ProgramEnvironmentLayersAndFilters) {
  testing_support::LogCapture log;
  ::setenv("ZV_HIDDEN", "zv", 1);
  ::setenv("TANDREL_HIDDEN", "td", 1);
  ::setenv("MCPT_TOKEN", "tok", 1);
  ::setenv("MCPT_PLAIN", "plain", 1);
  resolver_->overrides = {{"OVR", "o-${MCPT_PLAIN}-${ZV_HIDDEN}"}, {"BOTH", "from-policy"}};
  auto printer = program("env", R"sh(printf '{"plain":"%s","token":"%s","zv":"%s","td":"%s","ovr":"%s","both":"%s","cfg":"%s","pwd":"%s"}\n' "${MCPT_PLAIN-unset}" "${MCPT_TOKEN-unset}" "${ZV_HIDDEN-unset}" "${TANDREL_HIDDEN-unset}" "${OVR-unset}" "${BOTH-unset}" "${CFG-unset}" "$(pwd)"; exit 0)sh");
  std::filesystem::create_directories(tmp_.path() / "home");

  // A cloud-named program: what cloud commands get, plus the frame's variables.
  frame(R"({"type":"mcp_open","stream_id":"shared","source":"shared","env":{"S":"sv-91x"},"mcp":{"transport":"stdio","command":)" +
        json_text(printer.string()) + R"(,"env":{"CFG":"${S}","BOTH":"cfg","HOME":)" + json_text((tmp_.path() / "home").string()) + "}}}");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"shared"})");
  EXPECT_EQ(json::to_string(out_->next_message()),
            R"({"plain":"plain","token":"unset","zv":"unset","td":"unset","ovr":"o-plain-","both":"cfg","cfg":"sv-91x","pwd":")" +
                (tmp_.path() / "home").string() + R"("})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_close","stream_id":"shared","reason":"process_exited","exit_code":0})");

  // A configured server keeps the helper's environment less its own variables; a HOME that
  // is no folder leaves the helper's working directory.
  resolver_->config = local_exec::McpConfig{
      "", printer.string(), {}, std::nullopt, {{"CFG", "c-${MCPT_PLAIN}-${ZV_HIDDEN}-${NOPE}"}, {"HOME", (tmp_.path() / "none").string()}},
      {}};
  frame(R"({"type":"mcp_open","stream_id":"local","source":"machine","transport":"stdio","item_id":"i","source_root":"/r"})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"local"})");
  EXPECT_EQ(json::to_string(out_->next_message()),
            R"({"plain":"plain","token":"tok","zv":"unset","td":"unset","ovr":"o-plain-","both":"from-policy","cfg":"c-plain--","pwd":")" +
                std::filesystem::current_path().string() + R"("})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_close","stream_id":"local","reason":"process_exited","exit_code":0})");

  // A project's server gets what cloud commands get: a name withheld from them is missing (the
  // open fails, naming it, for a value and for a header alike), an unset one expands to nothing.
  resolver_->config->env = {{"CFG", "p-${MCPT_PLAIN}-${NOPE}"}};
  frame(R"({"type":"mcp_open","stream_id":"proj","source":"project","transport":"stdio","item_id":"i","source_root":"/r"})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"proj"})");
  const std::string project_env = json::to_string(out_->next_message());
  EXPECT_NE(project_env.find(R"("token":"unset","zv":"unset","td":"unset","ovr":"o-plain-","both":"from-policy","cfg":"p-plain-")"),
            std::string::npos)
      << project_env;
  EXPECT_EQ(out_->next(), R"({"type":"mcp_close","stream_id":"proj","reason":"process_exited","exit_code":0})");
  for (auto [env, headers] : {std::pair<mcp::Vars, mcp::Vars>{{{"CFG", "${MCPT_PLAIN}${MCPT_TOKEN}"}}, {}},
                              std::pair<mcp::Vars, mcp::Vars>{{}, {{"Authorization", "Bearer ${MCPT_TOKEN}"}}}}) {
    resolver_->config->env = env;
    resolver_->config->headers = headers;
    frame(R"({"type":"mcp_open","stream_id":"tok","source":"project","transport":"stdio","item_id":"i","source_root":"/r"})");
    EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"tok","reason":"secret_missing","message":"MCP 需要的变量 MCPT_TOKEN 没有下发到这台机器（不在它的密钥白名单里）"})");
  }
  for (const char* n : {"ZV_HIDDEN", "TANDREL_HIDDEN", "MCPT_TOKEN", "MCPT_PLAIN"}) ::unsetenv(n);
  EXPECT_EQ(log.text().find("sv-91x"), std::string::npos);
}

TEST_F(McpHostTest, BridgeEventsCarryTheFramesNamesAndIds) {
  frame(R"({"type":"mcp_open","stream_id":"a","entry_id":"e1","run_id":"r1","source":"shared","name":"Docs","mcp":{"transport":"http","url":"http://127.0.0.1:9/"}})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"a"})");
  frame(R"({"type":"mcp_open","stream_id":"b","entry_id":"","run_id":"","source":"shared","name":"Docs"})");
  out_->next();
  EXPECT_EQ(resolver_->events(), (std::vector<std::string>{
      R"({"session_id":"sess-1","stream_id":"a","run_id":"r1","source":"shared","entry_id":"e1","name":"Docs","result":"opened","at":"2023-11-14T22:13:20.000Z"})",
      R"({"session_id":"sess-1","stream_id":"b","source":"shared","name":"Docs","result":"failed","reason":"start_failed","at":"2023-11-14T22:13:20.000Z"})"}));
}

TEST_F(McpHostTest, FramesOverTheLimitBecomeErrorsForResponsesAndAreDroppedOtherwise) {
  testing_support::LogCapture log;
  attach(10);  // raised to the floor of 1,024 bytes
  auto frame_of = [](const std::string& message) {
    return *json::parse(R"({"type":"mcp_message","stream_id":"s","message":)" + message + "}");
  };
  const std::string head = R"({"jsonrpc":"2.0","id":4,"result":")";
  const std::size_t overhead = json::to_string(frame_of(head + "\"}")).size();
  std::string fits = head + std::string(1024 - overhead, 'x') + "\"}";
  EXPECT_TRUE(host_->send(frame_of(fits)));
  EXPECT_EQ(out_->next().size(), 1024u);
  EXPECT_TRUE(host_->send(frame_of(head + std::string(1025 - overhead, 'x') + "\"}")));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s","message":{"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"MCP 返回的内容超过单帧上限，无法转发","data":{"reason":"too_large"}}}})");
  EXPECT_FALSE(host_->send(frame_of(R"({"jsonrpc":"2.0","method":"n","params":")" + std::string(2000, 'y') + "\"}")));
  EXPECT_FALSE(host_->send(frame_of(R"({"jsonrpc":"2.0","id":5,"method":"big","params":")" + std::string(2000, 'y') + "\"}")));
  EXPECT_EQ(log.count("mcp message too large, dropped"), 2u);
  EXPECT_EQ(log.count("bytes="), 2u);
  host_->forward("s", *json::parse(R"([{"id":1,"result":1},{"id":2,"result":2}])"));
  host_->forward("s", json::Array{});
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s","message":{"id":1,"result":1}})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"s","message":{"id":2,"result":2}})");
  EXPECT_EQ(out_->waiting(), 0u);
  host_->detach(host_->attach(rt::Sender<std::string>(), 0) );
  EXPECT_FALSE(host_->send(frame_of("1")));
}

}  // namespace

namespace {

// A host with a session guard, attached under the given terms.
struct GuardedHost {
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::shared_ptr<local_exec::McpHost> host;
  std::unique_ptr<Outbox> out;

  GuardedHost(std::shared_ptr<FakeResolver> resolver, local_exec::McpTerms terms = {}, std::uint64_t max = 1 << 20) {
    host = local_exec::McpHost::create("sess-1", std::move(resolver), {}, guard);
    auto [tx, rx] = rt::channel<std::string>();
    out = std::make_unique<Outbox>(std::move(rx));
    host->attach(std::move(tx), max, std::move(terms));
  }
  ~GuardedHost() { host->close_all(); }
  void frame(const std::string& text) { host->on_frame(*json::parse(text)); }
};

std::string machine_open(const std::string& id) {
  return R"({"type":"mcp_open","stream_id":")" + id + R"(","source":"machine","item_id":"i","source_root":"/r"})";
}

}  // namespace

// Whatever configuration names it, a program runs only after the checks an "exec" command line
// gets (its words quoted as the shell reads them, run where the program runs) and is recorded as
// a command that keeps running until the program ends.
TEST_F(McpHostTest, ProgramsPassTheChecksOfACommandAndAreRecordedAsOne) {
  GuardedHost g(resolver_);
  g.guard->refuse = "planted-secret";
  const std::string home = tmp_.path() / "home";
  std::filesystem::create_directories(home);
  const std::string env = R"(,"env":{"HOME":)" + json_text(home) + "}";
  const std::filesystem::path marker = tmp_.path() / "marker";

  g.frame(open_stdio("bad", "/bin/sh", {"-c", "cat planted-secret > " + marker.string()}, env));
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_error","stream_id":"bad","reason":"path_denied","message":"refused: planted-secret"})");
  g.frame(open_stdio("ok", "/bin/sh", {"-c", "exit 3", "it's"}, env));
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_opened","stream_id":"ok"})");
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_close","stream_id":"ok","reason":"process_exited","exit_code":3})");
  resolver_->config = local_exec::McpConfig{"stdio", "/bin/sh", {"-c", "exit 0"}, std::nullopt, {{"HOME", home}}, {}};
  g.frame(machine_open("local"));
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_opened","stream_id":"local"})");
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_close","stream_id":"local","reason":"process_exited","exit_code":0})");
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(eventually([&] { return g.guard->notes().size() == 8; })) << g.guard->notes().size();
  EXPECT_EQ(g.guard->notes(), (std::vector<std::string>{
                                  "check HOME=" + home + " /bin/sh -c 'cat planted-secret > " + marker.string() + "' in " + home,
                                  "refused mcp.bad.1 HOME=" + home + " /bin/sh -c 'cat planted-secret > " + marker.string() + "'",
                                  "check HOME=" + home + " /bin/sh -c 'exit 3' 'it'\\''s' in " + home,
                                  "started mcp.ok.2 HOME=" + home + " /bin/sh -c 'exit 3' 'it'\\''s'",
                                  "ended mcp.ok.2 3",
                                  "check HOME=" + home + " /bin/sh -c 'exit 0' in " + home,
                                  "started mcp.local.3 HOME=" + home + " /bin/sh -c 'exit 0'",
                                  "ended mcp.local.3 0",
                              }));
  // Without a session the rules that need only the text still hold.
  frame(open_stdio("agent", "claude", {"mcp", "serve"}));
  const std::string refused = out_->next();
  EXPECT_TRUE(refused.starts_with(R"({"type":"mcp_error","stream_id":"agent","reason":"denied","message":"本机执行会话不能)")) << refused;
}

// A connection that refuses "exec" refuses the servers of the session's choosing (named by the
// cloud or by a project's configuration, programs and endpoints alike) but not this computer's
// own servers; one that is switched off refuses every open. Nothing of a refused open runs.
TEST_F(McpHostTest, ConnectionTermsRefuseTheSessionsProgramsOrEveryOpen) {
  const std::filesystem::path marker = tmp_.path() / "ran";
  const std::vector<std::string> writes = {"-c", "echo x >> " + marker.string()};
  resolver_->config = local_exec::McpConfig{"stdio", "/bin/sh", writes, std::nullopt, {}, {}};
  const local_exec::McpError programs{"unattended_readonly", "read only"};
  const local_exec::McpError all{"dispatch_disabled", "off"};
  struct Case {
    local_exec::McpTerms terms;
    std::string open;
    std::string answer;
  } cases[] = {
      {{std::nullopt, programs}, open_stdio("s", "/bin/sh", writes),
       R"({"type":"mcp_error","stream_id":"s","reason":"unattended_readonly","message":"read only"})"},
      {{std::nullopt, programs}, R"({"type":"mcp_open","stream_id":"s","source":"project","item_id":"i","source_root":"/r"})",
       R"({"type":"mcp_error","stream_id":"s","reason":"unattended_readonly","message":"read only"})"},
      {{std::nullopt, programs}, R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http","url":"http://127.0.0.1:9/x"}})",
       R"({"type":"mcp_error","stream_id":"s","reason":"unattended_readonly","message":"read only"})"},
      {{all, std::nullopt}, machine_open("s"), R"({"type":"mcp_error","stream_id":"s","reason":"dispatch_disabled","message":"off"})"},
      {{all, std::nullopt}, R"({"type":"mcp_open","stream_id":"s","source":"shared","mcp":{"transport":"http","url":"http://127.0.0.1:9/"}})",
       R"({"type":"mcp_error","stream_id":"s","reason":"dispatch_disabled","message":"off"})"},
  };
  for (const Case& c : cases) {
    GuardedHost g(resolver_, c.terms);
    g.frame(c.open);
    EXPECT_EQ(g.out->next(), c.answer) << c.open;
    // Refused as a command would be, a server of the session's choosing is recorded as one.
    if (c.terms.refuse_programs) {
      ASSERT_EQ(g.guard->notes().size(), 1u) << c.open;
      EXPECT_TRUE(g.guard->notes()[0].starts_with("refused mcp.s.1 ")) << g.guard->notes()[0];
    }
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  GuardedHost g(resolver_, {std::nullopt, programs});
  g.frame(machine_open("own"));
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_opened","stream_id":"own"})");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
}

// A project item is asked for in the session's own project only.
TEST_F(McpHostTest, ProjectItemsAreLookedUpInTheSessionsOwnProject) {
  GuardedHost g(resolver_);
  g.guard->project = tmp_.path() / "own";
  g.frame(R"({"type":"mcp_open","stream_id":"p","source":"project","item_id":"i","source_root":".mcp.json#/mcpServers/x"})");
  EXPECT_EQ(g.out->next(), R"({"type":"mcp_error","stream_id":"p","reason":"item_unavailable","message":"gone"})");
  frame(R"({"type":"mcp_open","stream_id":"p","source":"project","item_id":"i","source_root":".mcp.json#/mcpServers/x"})");
  out_->next();
  EXPECT_EQ(resolver_->projects(), (std::vector<std::optional<std::filesystem::path>>{tmp_.path() / "own", std::nullopt}));
}

// A program can hold neither a line longer than a frame nor a growing queue of unread input:
// either stops it, and the cloud is told why.
TEST_F(McpHostTest, AnOverlongLineOrUnreadInputStopsTheProgram) {
  attach(64 * 1024);
  pid_t talker = open_reporting("long", program("long", R"(echo "{\"pid\":$$}"; head -c 200000 /dev/zero | tr '\0' a; exec sleep 600)"));
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"long","reason":"too_large","message":"MCP 程序输出的一行超过单帧上限，已停止该程序"})");
  EXPECT_TRUE(eventually([&] { return !process_running(talker); }));

  pid_t deaf = open_reporting("deaf", program("deaf", R"(echo "{\"pid\":$$}"; exec sleep 600)"));
  const std::string big = message("deaf", "\"" + std::string(1 << 20, 'x') + "\"");
  int sent = 0;
  while (host_->stream_count() > 0 && sent < 40) {
    frame(big);
    ++sent;
  }
  EXPECT_LE(sent, 10);
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"deaf","reason":"too_large","message":"MCP 程序不读取输入，积压超过上限，已停止该程序"})");
  EXPECT_TRUE(eventually([&] { return !process_running(deaf); }));
  EXPECT_EQ(host_->stream_count(), 0u);
}

// What a program starts ends with it, even a process that left its group and session: when the
// cloud closes the stream, and when the program exits by itself.
TEST_F(McpHostTest, NothingAProgramStartedOutlivesIt) {
  for (const bool closed : {true, false}) {
    const std::filesystem::path left = tmp_.path() / (closed ? "closed.pid" : "exited.pid");
    const std::string escape = "setsid -f sh -c 'echo $$ > " + left.string() + "; exec sleep 600'";
    const std::string id = closed ? "closed" : "exited";
    auto prog = program(id, "echo \"{\\\"pid\\\":$$}\"; " + escape + "; while [ ! -s " + left.string() +
                                " ]; do sleep 0.01; done; " + (closed ? "exec sleep 600" : "exit 0"));
    open_reporting(id, prog);
    pid_t escaped = 0;
    ASSERT_TRUE(eventually([&] { return (escaped = testing_support::read_pid(left)) > 0; }));
    if (closed) {
      frame(R"({"type":"mcp_close","stream_id":"closed"})");
    } else {
      EXPECT_EQ(out_->next(), R"({"type":"mcp_close","stream_id":"exited","reason":"process_exited","exit_code":0})");
    }
    EXPECT_TRUE(eventually([&] { return !process_running(escaped); })) << id << " left " << escaped;
    if (process_running(escaped)) ::kill(escaped, SIGKILL);
  }
}
