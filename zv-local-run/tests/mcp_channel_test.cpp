// MCP streams over a real exec channel connection: the cloud runner on the fake server's
// WebSocket opens a stream to the MCP server program that exercises the whole protocol, and
// the connection's end closes it.

#include "exec_channel_support.h"
#include "local_exec/channel/hello_frame.h"
#include "local_exec/channel/once.h"
#include "local_exec/mcp/hookup.h"
#include "mcp_bridge_support.h"

namespace exec_channel_test {
namespace {

using channel::ChannelEnd;
using testing_support::FakeWsPeer;

class McpOverChannel : public ChannelFixture {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(mcp_test::everything_dir() + "/index.js")) {
      GTEST_SKIP() << "the MCP server peer is not installed (scripts/install-peers.sh installs it)";
    }
  }
  ~McpOverChannel() override {
    if (session_->mcp()) session_->mcp()->close_all();
    EXPECT_TRUE(testing_support::eventually(mcp_test::no_children));
  }
  // The runner's next text that is not a ping and not a notification of the MCP server.
  std::string next_answer(FakeWsPeer& peer) {
    for (;;) {
      std::string t = next_text(peer, 20s);
      if (t.find(R"("method":"notifications/)") == std::string::npos) return t;
    }
  }

  std::shared_ptr<mcp_test::FakeResolver> resolver_ = std::make_shared<mcp_test::FakeResolver>();
  rt::CancelToken stop_;
  std::shared_ptr<channel::EndSlots> slots_ = std::make_shared<channel::EndSlots>();
};

TEST_F(McpOverChannel, SharedStdioServerRoundTripsAndEndsWithTheConnection) {
  session_->set_mcp(local_exec::mcp_host_factory()("s1", resolver_, nullptr));
  answer_open();
  auto f = rt::spawn_future(channel::once(remote(), session_, config_, opt_, stop_, slots_));
  auto peer = server_.next_ws();
  ASSERT_TRUE(peer);
  EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
  EXPECT_EQ(next_text(*peer), hello_frame::hello_frame(config_));
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(testing_support::eventually([&] { return session_->state().first == ChannelState::Connected; }));

  peer->send_text(mcp_test::open_stdio("e", "node", {mcp_test::everything_dir() + "/index.js", "stdio"}));
  EXPECT_EQ(next_text(*peer), R"({"type":"mcp_opened","stream_id":"e"})");
  peer->send_text(mcp_test::message(
      "e", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"cloud","version":"1"}}})"));
  std::string init = next_answer(*peer);
  EXPECT_TRUE(init.starts_with(R"({"type":"mcp_message","stream_id":"e","message":{)")) << init;
  EXPECT_NE(init.find(R"("serverInfo")"), std::string::npos) << init;
  peer->send_text(mcp_test::message("e", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  peer->send_text(mcp_test::message(
      "e", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"from the cloud"}}})"));
  std::string echo = next_answer(*peer);
  EXPECT_NE(echo.find(R"("id":2)"), std::string::npos) << echo;
  EXPECT_NE(echo.find("from the cloud"), std::string::npos) << echo;
  ASSERT_EQ(resolver_->events().size(), 1u);

  // The connection ends: its generation's stream closes and its program ends.
  peer->close(4413, "another connection");
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), ChannelEnd::stop("replaced"));
  EXPECT_TRUE(testing_support::eventually(mcp_test::no_children, 10s));
}

}  // namespace
}  // namespace exec_channel_test
