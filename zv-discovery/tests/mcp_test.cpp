// MCP summaries: transport, command, URL cleaning and the plain-text secret flag.

#include "zv_discovery/mcp.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace {

using zv_discovery::mcp::is_var_ref;
using zv_discovery::mcp::summarize;

// Feeds MCP server configurations to summarize and compares the serialized summary and the secret
// flag with a table. The summary keeps names, counts and a shortened URL, while the flag tells
// whether a literal value stood where a secret may be. A second test covers is_var_ref, which
// decides what counts as a reference to a variable and not as a literal.
struct McpCase {
  const char* config;
  const char* summary;
  bool secret;
};

TEST(McpSummary, Table) {
  const McpCase cases[] = {
      {R"({"command":"/usr/local/bin/srv","args":["a","b"]})", R"({"transport":"stdio","command":"srv","args_count":2})", false},
      {R"({"command":"dir/","args":[]})", R"({"transport":"stdio","args_count":0})", false},
      {R"({"command":"C:\\tools\\srv.exe"})", R"({"transport":"stdio","command":"srv.exe"})", false},
      {R"({"url":"https://h/p"})", R"({"transport":"http","url":"https://h/p"})", false},
      {R"({"type":"stdio","url":"https://h/p"})", R"({"transport":"stdio","url":"https://h/p"})", false},
      {R"({"type":"SSE","url":"https://h"})", R"({"transport":"stdio","url":"https://h"})", false},
      {R"({"type":"streamable_http","url":7})", R"({"transport":"http"})", false},
      {R"({"url":"https://user:pw@h:1/p?x=1#f"})", R"({"transport":"http","url":"https://h:1/p"})", true},
      {R"({"url":"https://@h/p"})", R"({"transport":"http","url":"https://h/p"})", false},
      {R"({"url":"https://h/p?access_token=abc"})", R"({"transport":"http","url":"https://h/p"})", true},
      {R"({"url":"https://h/p?Access_TOKEN=${T}"})", R"({"transport":"http","url":"https://h/p"})", false},
      {R"({"url":"https://h/p?access_token=%24%7BT%7D"})", R"({"transport":"http","url":"https://h/p"})", false},
      {R"({"url":"https://h/p?%54oken=abc&&x"})", R"({"transport":"http","url":"https://h/p"})", true},
      {R"({"url":"https://h/p?page=abc"})", R"({"transport":"http","url":"https://h/p"})", false},
      {R"({"url":"https://h/p#a?token=abc"})", R"({"transport":"http","url":"https://h/p"})", false},
      {R"({"env":{"B":"${_X1}","A":""}})", R"({"transport":"stdio","env_keys":["A","B"]})", false},
      {R"({"env":{"A":null,"N":5}})", R"({"transport":"stdio","env_keys":["A","N"]})", true},
      {R"({"env":{}})", R"({"transport":"stdio"})", false},
      {R"({"headers":{"Authorization":"Bearer ${X}"}})", R"({"transport":"stdio","header_keys":["Authorization"]})", true},
      {R"({"headers":{"X-Any":"literal"}})", R"({"transport":"stdio","header_keys":["X-Any"]})", true},
      {R"("not an object")", R"({"transport":"stdio"})", false},
  };
  for (const McpCase& c : cases) {
    auto s = summarize(json::parse(c.config).value());
    // One text for both checks: the exact comparison, and the search for leaked values across all
    // fields at once.
    std::string text = json::to_string(s.summary.serialize());
    EXPECT_EQ(text, c.summary) << c.config;
    EXPECT_EQ(s.has_plaintext_secret, c.secret) << c.config;
    // No value of the configuration ever reaches the summary.
    for (const char* value : {"abc", "literal", "Bearer", "pw", "user"})
      EXPECT_EQ(text.find(value), std::string::npos) << c.config;
  }
}

TEST(McpSummary, VariableReferences) {
  // After ${ comes a letter or underscore, and digits may follow later.
  for (const char* yes : {"${A}", "${_x1}", "${a_B_9}"}) EXPECT_TRUE(is_var_ref(yes)) << yes;
  // The whole string must be the reference, so text before or after the braces makes it a literal.
  for (const char* no : {"${1A}", "${}", "$A", "${A}x", "x${A}", "${A-B}", "Bearer ${X}", ""})
    EXPECT_FALSE(is_var_ref(no)) << no;
}

}  // namespace
