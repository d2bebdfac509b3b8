// Local MCP entries as the host's configurations, and the resolver's items and policy.

#include "zv_helper/bridge.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace {

using namespace zv_helper::bridge;

// Pins down how JSON entries become MCP configurations and how a ServerResolver behaves before it
// holds a list of items. The table feeds mcp_config_of one entry at a time and compares transport,
// URL and arguments. The resolver test gets its items through a callback and its policy through
// set_policy, and reads the getters before and after that call.
TEST(McpConfigOf, Table) {
  struct Case {
    const char* entry;
    const char* transport;
    std::optional<std::string> url;
    std::vector<std::string> args;
  };
  // A URL wins over a declared stdio type, and type names are case-sensitive: "sse" gives http
  // even without a URL, while "SSE" falls back to stdio. The number in args is dropped, not
  // converted.
  const std::vector<Case> cases{
      {R"({"command":"run","args":["a",1,"b"]})", "stdio", std::nullopt, {"a", "b"}},
      {R"({"type":"streamable_http","url":"https://h"})", "http", "https://h", {}},
      {R"({"type":"stdio","url":"https://h"})", "http", "https://h", {}},
      {R"({"type":"SSE"})", "stdio", std::nullopt, {}},
      {R"({"type":"sse"})", "http", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = mcp_config_of(*json::parse(c.entry));
    ASSERT_TRUE(got) << c.entry;
    EXPECT_EQ(got->transport, c.transport) << c.entry;
    EXPECT_EQ(got->url, c.url) << c.entry;
    EXPECT_EQ(got->args, c.args) << c.entry;
  }
  auto env = mcp_config_of(*json::parse(R"({"command":"x","env":{"Z":"z","N":1,"A":"a"}})"));
  EXPECT_EQ(env->env, (std::map<std::string, std::string>{{"A", "a"}, {"Z", "z"}}));
  auto refused = mcp_config_of(*json::parse("[]"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this item in the local config is not an object");
}

TEST(ServerResolver, NothingBeforeTheFirstListAndThePolicyThroughItsHook) {
  McpItems items;
  ServerResolver r([&] { return items; }, {});
  EXPECT_TRUE(r.exec_enabled());
  EXPECT_TRUE(r.env_overrides().empty());
  // The lambda captures items by reference, so whatever it returns from here on holds this entry;
  // the lookup is refused all the same.
  items.items.push_back({"user", "~/.claude.json#/mcpServers/a"});
  auto refused = r.local_config("machine", "", "~/.claude.json#/mcpServers/a", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "item_unavailable");
  local_exec::ExecPolicy p;
  p.exec_enabled = false;
  p.env_overrides = {{"A", "1"}};
  r.set_policy(p);
  EXPECT_FALSE(r.exec_enabled());
  EXPECT_EQ(r.env_overrides().at("A"), "1");
}

}  // namespace
