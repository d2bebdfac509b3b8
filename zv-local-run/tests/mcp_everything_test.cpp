// The MCP host against a real MCP server program that exercises the whole protocol, installed
// by scripts/install-peers.sh: over its pipes, and over streamable HTTP on a loopback port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "eventually.h"
#include "mcp_bridge_support.h"
#include "proc/child.h"
#include "loopback_port.h"
#include "temp_dir.h"

namespace {

using namespace mcp_test;
using testing_support::eventually;

// response() matches answers by these ids, 1 for the initialisation and 2 for the tool call.
// kInitialized has no id because a JSON-RPC notification gets no answer, so nothing waits for one.
const char* const kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bridge-test","version":"1.0"}}})";
const char* const kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// The "ü" checks that UTF-8 text survives the way to the server and back.
const char* const kEcho =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"über the bridge"}}})";

// One host serves one stream, "e". A test opens it over its transport and then calls
// round_trips(), which is the same for both.
class McpEverything : public ::testing::Test {
 protected:
  McpEverything() : rt_(2, 1) {
    // The runtime must run before the Outbox is built, since the Outbox spawns its pump there.
    rt_.start();
    resolver_ = std::make_shared<FakeResolver>();
    host_ = local_exec::McpHost::create("sess-e", resolver_);
    auto [tx, rx] = rt::channel<std::string>();
    out_ = std::make_unique<Outbox>(std::move(rx));
    host_->attach(std::move(tx), 1 << 20);
  }
  void SetUp() override {
    // A skip here leaves out the test body, but the fixture is already built, so the destructor
    // still closes the host.
    if (!std::filesystem::exists(everything_dir() + "/index.js")) {
      GTEST_SKIP() << "the MCP server peer is not installed (scripts/install-peers.sh installs it)";
    }
  }
  ~McpEverything() override {
    // The host ends the programs it started itself. The HTTP server is this fixture's own child,
    // so it has to be killed and also waited for: an unreaped child would still be listed and fail
    // no_children().
    host_->close_all();
    if (server_) {
      server_->kill(SIGKILL);
      rt::block_on(server_->wait());
    }
    EXPECT_TRUE(eventually(no_children)) << "a server program was left running";
  }

  void frame(const std::string& text) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    host_->on_frame(*v);
  }
  // The server's answer to the request with this id; its notifications are passed over.
  json::Value response(std::uint64_t id) {
    // Gives up after 50 frames or at the first 20 s without one, and then returns null, which
    // fails the caller's checks.
    for (int i = 0; i < 50; ++i) {
      std::string f = out_->next(20s);
      if (f.empty()) break;
      auto v = json::parse(f);
      if (!v) continue;
      const json::Value* type = v->find("type");
      // Another kind of frame, such as an "mcp_error", is returned whole, so that the caller's
      // failure text shows it.
      if (!type || type->as_string() != "mcp_message") return *v;
      const json::Value* m = v->find("message");
      const json::Value* got = m ? m->find("id") : nullptr;
      if (got && got->is_u64() && got->as_u64() == id) return *m;
    }
    return json::Value();
  }
  // Initialize, the initialized notification and one tool call, as a client does.
  void round_trips() {
    // The protocol wants the initialize answer before the initialized notification, hence the wait
    // for id 1 between the two frames.
    frame(message("e", kInitialize));
    json::Value init = response(1);
    const json::Value* info = init.find("result") ? init.find("result")->find("serverInfo") : nullptr;
    ASSERT_TRUE(info && info->find("name")) << json::to_string(init);
    frame(message("e", kInitialized));
    frame(message("e", kEcho));
    json::Value echo = response(2);
    EXPECT_NE(json::to_string(echo).find("über the bridge"), std::string::npos) << json::to_string(echo);
    // An error could quote the text as well, so finding it is not enough.
    EXPECT_FALSE(echo.find("error")) << json::to_string(echo);
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the host, the
  // outbox and the child.
  rt::Runtime rt_;
  testing_support::TempDir tmp_;
  std::shared_ptr<FakeResolver> resolver_;
  std::shared_ptr<local_exec::McpHost> host_;
  std::unique_ptr<Outbox> out_;
  std::optional<proc::Child> server_;
};

TEST_F(McpEverything, SharedStdioServer) {
  frame(open_stdio("e", "node", {everything_dir() + "/index.js", "stdio"}));
  ASSERT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"e"})");
  round_trips();
  // Initialisation and the tool call have passed by now, yet the only event is the one for the
  // opening.
  ASSERT_EQ(resolver_->events().size(), 1u);
  EXPECT_NE(resolver_->events()[0].find(R"("result":"opened")"), std::string::npos);
}

TEST_F(McpEverything, StreamableHttpServerOnLoopback) {
  // The server listens on every address by itself; this preload keeps it on loopback.
  auto shim = tmp_.path() / "loopback.cjs";
  std::ofstream(shim) << "const net = require('net');\n"
                         "const listen = net.Server.prototype.listen;\n"
                         "net.Server.prototype.listen = function (...a) {\n"
                         "  if ((typeof a[0] === 'number' || typeof a[0] === 'string') && typeof a[1] !== 'string') a.splice(1, 0, '127.0.0.1');\n"
                         "  return listen.apply(this, a);\n"
                         "};\n";
  const std::uint16_t port = testing_support::free_loopback_port();
  proc::Command cmd;
  cmd.program = "/usr/bin/node";
  cmd.args = {"-r", shim.string(), everything_dir() + "/index.js", "streamableHttp"};
  cmd.env_set = {{"PORT", std::to_string(port)}};
  cmd.out = proc::Stdio::Null;
  auto started = proc::Child::spawn(cmd);
  ASSERT_TRUE(started) << started.error().message();
  server_.emplace(std::move(*started));
  // Opening an HTTP stream does not show that the server is up, and a first request that finds
  // nobody listening closes the stream, so wait for the port first.
  ASSERT_TRUE(eventually([&] { return testing_support::loopback_listening(port); }, 30s));

  frame(R"({"type":"mcp_open","stream_id":"e","source":"shared","mcp":{"transport":"http","url":"http://127.0.0.1:)" +
        std::to_string(port) + R"(/mcp"}})");
  ASSERT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"e"})");
  round_trips();  // the tool call goes through only with the session id of the initialisation
}

}  // namespace
