// The MCP servers of this computer's inventory as a cloud session opens them, through the real
// binary with the loopback fake server as the cloud: a project's own configuration is the
// session's own program, and an item the user turned off stays off.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "channel_e2e.h"
#include "eventually.h"
#include "granted_session_files.h"
#include "inventory_files.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Reply;

constexpr const char* kOpenPath = "/v1/sessions/s1/local-exec:channel";

// Session s1 of project p1 (replica "b-own") beside project p2 (replica "a-other", so that its
// items come first), both with a ".mcp.json" naming a server "srv"; the user's own server "echo";
// inventory sync on, and sensitive locations refused.
class McpItemsE2E : public channel_e2e::ChannelE2E {
 protected:
  McpItemsE2E() {
    testing_support::write_file(home_ / ".ssh/id_rsa", "KEY");
    // The user's own servers: one whose arguments hold JSON, a dict in its source and a glob,
    // none of which a program started without a shell reads as a pattern.
    testing_support::write_file(home_ / ".claude.json",
                                R"({"mcpServers":{"echo":{"command":"cat"},"ordinary":{"command":"/usr/bin/python3","args":[)"
                                R"j("-c","import sys\nopts = {'port': 3000}\nfor line in sys.stdin: print(line, end='', flush=True)",)j"
                                R"("--config","{\"port\":3000}","**/*.md"]}}})");
    fs::create_directories(other_);
    const std::string own = R"({"mcpServers":{"srv":{"command":"/bin/sh","args":["-c",)"
                            R"("printf '[\"%s\",\"%s\"]\\n' \"$GH_TOKEN\" \"${V-unset}\"; exec cat > /dev/null"]},)"
                            R"("tok":{"command":"/bin/sh","args":["-c","exec cat"],"env":{"V":"${GH_TOKEN}"}},)"
                            R"("key":{"command":"/bin/sh","args":["-c","cat ~/.ssh/id_rsa"]}}})";
    testing_support::write_file(work_ / ".mcp.json", own);
    testing_support::write_file(other_ / ".mcp.json", R"({"mcpServers":{"srv":{"command":"/bin/sh","args":["-c","echo x > )" +
                                                          marker_.string() + R"("]}}})");
    server_.on("GET", "/v1/projects/p1/replicas", Reply::json(200, R"({"replicas":[{"machine_id":"m1","replica_id":"b-own"}]})"));
    server_.on("POST", "/v1/projects/p2/replicas", Reply::json(409, R"({"code":"CONFLICT"})"));
    server_.on("GET", "/v1/projects/p2/replicas", Reply::json(200, R"({"replicas":[{"machine_id":"m1","replica_id":"a-other"}]})"));
    server_.on("GET", "/v1/inventory",
               Reply::json(200, R"({"items":[{"item_id":"i-echo","machine_id":"m1","status":"present","item":{"family":)"
                                R"("claude_code","kind":"mcp","scope":"user","name":"echo"}},{"item_id":"i-ord","machine_id":"m1","status":"present",)"
                                R"("item":{"family":"claude_code","kind":"mcp","scope":"user","name":"ordinary"}}],"machines":[{"machine_id":"m1","sync_enabled":true}]})"));
    server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":1,"disabled":[]})"));
    server_.on("POST", kOpenPath,
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project","sensitive_paths_mode":"deny"}})"));
    welcome_ = R"({"type":"welcome","protocol":"zv-exec/2"})";
    env_["GH_TOKEN"] = "gh-secret";
  }
  // Both projects' folders known and reported before the session starts.
  void open_session() {
    open([&](testing_support::Desktop& d) {
      for (const auto& [project, folder] : {std::pair{"p2", other_}, std::pair{"p1", work_}}) {
        const std::string set = d.call("local_exec.set_workdir", R"({"project_id":")" + std::string(project) +
                                                                      R"(","path":")" + folder.string() + "\"}");
        ASSERT_TRUE(set.starts_with(R"({"result":)")) << set;
      }
      const std::string reported = d.call("inventory.rescan");
      ASSERT_TRUE(reported.starts_with(R"({"result":)")) << reported;
    });
  }
  // The source root that the last report gave the project item of that replica and name.
  std::string project_root_of(const std::string& replica, const std::string& name) {
    std::string root;
    for (const auto& item : testing_support::reported_items(server_)) {
      if (json::string_or(item, "scope") == "project:" + replica && json::string_or(item, "name") == name) {
        root = json::string_or(item, "source_root");
      }
    }
    return root;
  }
  void mcp_open(const std::string& id, const std::string& source, const std::string& root) {
    peer_->send_text(R"({"type":"mcp_open","stream_id":")" + id + R"(","source":")" + source + R"(","name":"n","item_id":"i",)"
                     R"("source_root":)" + json::to_string(json::Value(root)) + "}");
  }
  std::string next_of(const std::string& id) {
    for (;;) {
      const std::string f = testing_support::next_frame(*peer_, std::chrono::seconds(10));
      if (f.starts_with("<") || f.find(R"("stream_id":")" + id + "\"") != std::string::npos) return f;
    }
  }

  fs::path other_ = tmp_.path() / "other";
  fs::path marker_ = tmp_.path() / "other-ran";
};

// The session's project configuration opens that project's own server, with no more of the
// helper's environment than a cloud command gets (a variable withheld from cloud commands is
// missing, not empty), never the other project's server of the same name; the one that reads a
// key is refused as that command line would be.
TEST_F(McpItemsE2E, AProjectItemIsTheSessionsOwnProgram) {
  open_session();
  const std::string root = project_root_of("b-own", "srv");
  ASSERT_FALSE(root.empty()) << d_->process().stderr_text();
  EXPECT_EQ(project_root_of("a-other", "srv"), root) << "both projects carry the same source root";
  mcp_open("srv", "project", root);
  EXPECT_EQ(next_of("srv"), R"({"type":"mcp_opened","stream_id":"srv"})");
  EXPECT_EQ(next_of("srv"), R"({"type":"mcp_message","stream_id":"srv","message":["","unset"]})");
  mcp_open("tok", "project", project_root_of("b-own", "tok"));
  EXPECT_EQ(next_of("tok"), R"({"type":"mcp_error","stream_id":"tok","reason":"secret_missing",)"
                            R"("message":"MCP 需要的变量 GH_TOKEN 没有下发到这台机器（不在它的密钥白名单里）"})");
  mcp_open("key", "project", project_root_of("b-own", "key"));
  EXPECT_TRUE(next_of("key").starts_with(R"({"type":"mcp_error","stream_id":"key","reason":"path_denied",)"));
  EXPECT_FALSE(fs::exists(marker_));
}

// An ordinary server whose arguments hold braces, JSON and a glob opens and answers with
// sensitive locations refused, while the project's server naming ~/.ssh stays refused.
TEST_F(McpItemsE2E, ArgumentsAreWordsNotPatterns) {
  open_session();
  mcp_open("o1", "machine", "~/.claude.json#/mcpServers/ordinary");
  EXPECT_EQ(next_of("o1"), R"({"type":"mcp_opened","stream_id":"o1"})") << d_->process().stderr_text();
  peer_->send_text(R"({"type":"mcp_message","stream_id":"o1","message":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
  EXPECT_EQ(next_of("o1"), R"({"type":"mcp_message","stream_id":"o1","message":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
  mcp_open("key", "project", project_root_of("b-own", "key"));
  EXPECT_EQ(next_of("key"), R"({"type":"mcp_error","stream_id":"key","reason":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" +
                                (fs::canonical(home_) / ".ssh").string() + "\"}");
}

// Turning a server off takes effect here even when the server's answer does not name the item:
// the bridge no longer opens it.
TEST_F(McpItemsE2E, ATurnedOffItemStaysClosedWhateverTheAnswerHolds) {
  open_session();
  mcp_open("e1", "machine", "~/.claude.json#/mcpServers/echo");
  EXPECT_EQ(next_of("e1"), R"({"type":"mcp_opened","stream_id":"e1"})");
  server_.on("POST", "/v1/inventory/i-echo:set-enabled", Reply::json(200, R"({"ok":true})"));
  EXPECT_EQ(d_->call("inventory.item_set_enabled", R"({"item_id":"i-echo","enabled":false})"), R"({"result":{"ok":true}})");
  EXPECT_NE(d_->call("inventory.status").find(R"("disabled":1)"), std::string::npos);
  mcp_open("e2", "machine", "~/.claude.json#/mcpServers/echo");
  EXPECT_TRUE(next_of("e2").starts_with(R"({"type":"mcp_error","stream_id":"e2","reason":"item_unavailable",)"));
  // An item the inventory does not list cannot be turned off here: the method says so.
  server_.on("POST", "/v1/inventory/i-gone:set-enabled", Reply::json(200, R"({"ok":true})"));
  EXPECT_TRUE(d_->call("inventory.item_set_enabled", R"({"item_id":"i-gone","enabled":false})")
                  .starts_with(R"({"error":{"code":"NOT_FOUND")"));
}

}  // namespace
