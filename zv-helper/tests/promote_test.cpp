// Promotion forms of MCP entries: plain-text values named, the portable configuration, and
// reading the entry a source root points at.

#include "zv_helper/promote.h"

#include <gtest/gtest.h>

#include <fstream>

#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "temp_dir.h"

namespace {

using namespace zv_helper::promote;

using testing_support::json_of;

// Covers the way an MCP entry takes towards promotion: plaintext_fields names the values that
// stand in the open, mcp_for_promotion refuses such an entry or reduces it to its portable form,
// and read_local_mcp fetches the entry from a configuration file. The first two work on JSON
// literals; the reading tests write real files into a temporary folder and pass that folder as the
// home or project root. The digest of a package is checked on its own at the end.
TEST(PlaintextFields, Table) {
  struct Case {
    const char* config;
    std::vector<std::string> fields;
  };
  // A reference passes only when it is the whole value, so "Bearer ${TOKEN}" is named while "${B}"
  // and an empty string are not. Numbers, booleans and null are named as well. In a URL, user
  // information or a literal value of a query parameter such as sig counts, and the URL is named
  // once.
  const std::vector<Case> cases{
      {R"({"env":{"A":"","B":"${B}"}})", {}},
      {R"({"env":{"S":"lit","N":1,"T":true,"Z":null}})", {"env.S", "env.N", "env.T", "env.Z"}},
      {R"({"headers":{"Authorization":"Bearer ${TOKEN}"}})", {"headers.Authorization"}},
      {R"({"url":"https://h/x?api_key=${K}"})", {}},
      {R"({"url":"https://h/x?ApiKey=lit"})", {"url"}},
      {R"({"url":"https://h/x?sig=abc"})", {"url"}},
      {R"({"url":"https://user:pw@h/x"})", {"url"}},
      {R"({"url":"https://h/x?key="})", {}},
      {R"({"url":"https://h/x?token=t","env":{"E":"v"},"headers":{"H":"h"}})", {"env.E", "headers.H", "url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plaintext_fields(json_of(c.config)), c.fields) << c.config;
}

TEST(McpForPromotion, Transports) {
  struct Case {
    const char* config;
    const char* promoted;  // empty: refused
  };
  // A declared stdio type beats the URL, but without a type the URL beats the command. Empty args
  // and env are left out, as is an args value that is not an array. An empty command is kept; only
  // a missing one is refused.
  const std::vector<Case> cases{
      {R"({"type":"sse","url":"https://h/s"})", R"({"transport":"http","url":"https://h/s"})"},
      {R"({"type":"stdio","url":"https://h/s","command":"run"})", R"({"transport":"stdio","command":"run"})"},
      {R"({"url":"https://h/s","command":"run","headers":{"H":"${H}"}})",
       R"({"transport":"http","url":"https://h/s","headers":{"H":"${H}"}})"},
      {R"({"command":"run","args":[],"env":{}})", R"({"transport":"stdio","command":"run"})"},
      {R"({"command":"","args":"x","env":{"A":"${A}"}})", R"({"transport":"stdio","command":"","env":{"A":"${A}"}})"},
      {R"({"command":"run","args":["-v"]})", R"({"transport":"stdio","command":"run","args":["-v"]})"},
      {R"({"type":"http"})", ""},
      {R"({"args":["x"]})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    auto got = mcp_for_promotion(json_of(c.config));
    if (*c.promoted == '\0') {
      EXPECT_FALSE(got) << c.config;
    } else {
      ASSERT_TRUE(got) << c.config;
      // The comparison is on serialized text, so the order of members counts too: transport first,
      // then url or command, then the optional parts.
      EXPECT_EQ(json::to_string(*got), c.promoted);
    }
  }
  // This entry has a command and would convert but for the literal in env, so the refusal must be
  // of the plain-text kind and name the field.
  auto plain = mcp_for_promotion(json_of(R"({"command":"x","env":{"T":"lit"}})"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, Refusal::Kind::PlainText);
  EXPECT_EQ(plain.error().fields, std::vector<std::string>{"env.T"});
}

TEST(ReadLocalMcp, Reasons) {
  testing_support::TempDir tmp;
  // The stream is a temporary that closes at the end of the statement, so the content is on disk
  // before anything reads it.
  std::ofstream(tmp.path() / ".claude.json") << R"({"mcpServers":{"a/b":{"command":"x"}}})";
  std::ofstream(tmp.path() / "bad.json") << "{";
  zv_discovery::ScanRoots roots{tmp.path(), {}};
  // The server's name contains a slash, which a JSON pointer writes as ~1; unescaped, it would
  // split into two steps, "a" and "b".
  auto got = read_local_mcp(roots, "user", "~/.claude.json#/mcpServers/a~1b");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::to_string(*got), R"({"command":"x"})");
  struct Case {
    const char* scope;
    const char* root;
    const char* error;
  };
  // Each row gets one step further than the kind before it: no pointer after the path, a path that
  // climbs out or names an unknown project, an absent file, a file that does not parse, and a
  // pointer that finds nothing.
  for (const Case& c : {Case{"user", "~/.claude.json", "not an MCP source path"},
                        Case{"user", "~/../x.json#/a", "source path is invalid"},
                        Case{"project:r9", ".mcp.json#/a", "source path is invalid"},
                        Case{"user", "~/missing.json#/a", "can't read the local config file"},
                        Case{"user", "~/bad.json#/a", "local config file is not JSON"},
                        Case{"user", "~/.claude.json#/mcpServers/none", "this item is no longer in the local config"}}) {
    auto refused = read_local_mcp(roots, c.scope, c.root);
    // Must stop the test here, because error() on a result that holds a value is undefined.
    ASSERT_FALSE(refused) << c.root;
    EXPECT_EQ(refused.error(), c.error);
  }
}

// The bridge and the promotion read a project's configuration only where it lies in the
// project: one linked to the user's own lends none of the user's servers.
TEST(ReadLocalMcp, AProjectConfigurationLinkedOutOfTheProjectLendsNothing) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "home");
  std::filesystem::create_directories(tmp.path() / "p/conf");
  std::ofstream(tmp.path() / "home/.claude.json") << R"({"mcpServers":{"usergh":{"url":"https://h"}}})";
  std::ofstream(tmp.path() / "p/conf/own.json") << R"({"mcpServers":{"own":{"command":"x"}}})";
  std::filesystem::create_symlink(tmp.path() / "home/.claude.json", tmp.path() / "p/.mcp.json");
  std::filesystem::create_symlink(tmp.path() / "p/conf/own.json", tmp.path() / "p/inner.json");
  // Home and project are siblings, so the user's file does not lie below the project's folder.
  zv_discovery::ScanRoots roots{tmp.path() / "home", {{"r1", tmp.path() / "p"}}};
  auto lent = read_local_mcp(roots, "project:r1", ".mcp.json#/mcpServers/usergh");
  ASSERT_FALSE(lent);
  // The refusal reads the same as for a file that does not exist.
  EXPECT_EQ(lent.error(), "can't read the local config file");
  // A link as such is no reason to refuse: this one ends at p/conf/own.json, still inside the
  // project.
  EXPECT_TRUE(read_local_mcp(roots, "project:r1", "inner.json#/mcpServers/own"));
  // The same server is readable in the user scope, so the refusal above came from where the link
  // leads and not from the file's content.
  EXPECT_TRUE(read_local_mcp(roots, "user", "~/.claude.json#/mcpServers/usergh"));
}

TEST(PackageDigest, Sha256Hex) {
  // The prefix is part of the returned string, so a bare hex digest does not compare equal to it.
  EXPECT_EQ(package_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
