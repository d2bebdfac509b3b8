// The Claude Code adapter's pure text helpers: tool summaries, results, HTTP failures, questions.

#include <gtest/gtest.h>

#include "harness/claude_code_text.h"
#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"

namespace {

using testing_support::json_of;

// Feeds fixed inputs to the adapter's text helpers and compares the results. No state is shared
// between the tests. Most expected strings are compared in full, so a change of wording, separator
// or member order in a helper shows up here; the random ids are checked by their shape instead.
TEST(ClaudeCodeText, SummarizeShortensOnlyLongTopLevelMembers) {
  json::Object in;
  in.push_back("long", std::string(501, 'a'));
  in.push_back("edge", std::string(500, 'b'));
  in.push_back("wide", std::string(600, 'x') + "\xE5\xAD\x97");  // 601 characters, 603 bytes
  json::Array big;
  // Each item is short, so it is the array as a whole that gets replaced by its item count; the
  // two-item array below stays.
  for (int i = 0; i < 500; ++i) big.push_back("abcd");
  in.push_back("big", big);
  in.push_back("small", json_of("[1,2]"));
  in.push_back("nested", json::Object{{"s", std::string(600, 'c')}});
  json::Value out = claude_code::summarize_input(in);
  EXPECT_EQ(out.find("long")->as_string(), "<501 字符>");
  EXPECT_EQ(out.find("edge")->as_string().size(), 500u);
  // The count is in characters: 600 letters plus one three-byte character. Counting bytes would
  // give 603.
  EXPECT_EQ(out.find("wide")->as_string(), "<601 字符>");
  EXPECT_EQ(out.find("big")->as_string(), "<500 项>");
  EXPECT_EQ(out.find("small")->as_array().size(), 2u);
  // One level down nothing is shortened, though the same string at the top level would be.
  EXPECT_EQ(out.find("nested")->find("s")->as_string().size(), 600u);
  // The sixth member put in is still the sixth, so replacing values keeps the order.
  EXPECT_EQ(out.as_object().at(5).first, "nested");
  EXPECT_EQ(claude_code::summarize_input(json_of("[1]")), json_of("[1]"));
}

TEST(ClaudeCodeText, ExitCodeAndResultText) {
  struct Case { std::string_view output; std::optional<std::int64_t> code; };
  // The prefix is case-sensitive and the number is plain digits: 127 is read up to the line break,
  // "-1" is not. Twenty nines overflow 64 bits and give nothing rather than a clipped number.
  for (auto c : {Case{"Exit code 127\nnot found", 127}, Case{"Exit code -1", std::nullopt},
                 Case{"exit code 3", std::nullopt}, Case{"Exit code 99999999999999999999", std::nullopt},
                 Case{"Exit code ", std::nullopt}}) {
    EXPECT_EQ(claude_code::exit_code_of(c.output), c.code) << c.output;
  }
  EXPECT_EQ(claude_code::tool_result_text(json_of("null")), "");
  EXPECT_EQ(claude_code::tool_result_text(json_of(R"("x")")), "x");
  // An item without "text" is skipped and leaves no blank line, so three items give two lines.
  EXPECT_EQ(claude_code::tool_result_text(json_of(R"([{"text":"a"},{"type":"image"},{"text":"b"}])")), "a\nb");
  // A value that is neither a string nor a list comes back as its JSON text.
  EXPECT_EQ(claude_code::tool_result_text(json_of(R"({"a":1})")), R"({"a":1})");
}

TEST(ClaudeCodeText, DescribeAndRender) {
  // A command wins over a file path and stands alone, without the tool's name.
  EXPECT_EQ(claude_code::describe_tool("Bash", json_of(R"({"command":"ls","file_path":"/x"})")), "ls");
  EXPECT_EQ(claude_code::describe_tool("Read", json_of(R"({"file_path":"/x"})")), "Read /x");
  EXPECT_EQ(claude_code::describe_tool("Fetch", json_of(R"({"url":"http://a"})")), "Fetch http://a");
  // With no member it knows, the description falls back to the name and the whole input as JSON.
  EXPECT_EQ(claude_code::describe_tool("X", json_of(R"({"n":1})")), R"(X {"n":1})");
  local_runs::ClientMessage m;
  EXPECT_EQ(claude_code::render_input(m), "");
  m.text = "hi";
  m.attachments.push_back({"file", "r1", "a.txt", std::nullopt});
  // Without a file name the id takes its place, hence "r2: r2".
  m.attachments.push_back({"image", "r2", std::nullopt, std::nullopt});
  EXPECT_EQ(claude_code::render_input(m), "hi\n[Attachment file] a.txt: r1\n[Attachment image] r2: r2");
}

TEST(ClaudeCodeText, HttpErrors) {
  using E = claude_code::AgentHttpError;
  struct Case { std::int64_t status; std::optional<E> want; };
  // Statuses 0 and 204 are no error. The two flags are never both set: 429, 408 and 529 set the
  // first, 401 to 403 the second, 404 and -5 neither. The text is trimmed before the status is
  // added.
  for (const auto& c : {Case{0, std::nullopt}, Case{204, std::nullopt},
                        Case{401, E{"authentication_failed", "bad key (HTTP 401)", false, true}},
                        Case{402, E{"quota_exhausted", "bad key (HTTP 402)", false, true}},
                        Case{403, E{"upstream_forbidden", "bad key (HTTP 403)", false, true}},
                        Case{429, E{"rate_limited", "bad key (HTTP 429)", true, false}},
                        Case{408, E{"http_408", "bad key (HTTP 408)", true, false}},
                        Case{529, E{"http_529", "bad key (HTTP 529)", true, false}},
                        Case{404, E{"http_404", "bad key (HTTP 404)", false, false}},
                        Case{-5, E{"http_-5", "bad key (HTTP -5)", false, false}}}) {
    EXPECT_EQ(claude_code::model_http_error(c.status, "  bad key \n"), c.want) << c.status;
  }
  // Text that is blank once trimmed gives way to a sentence that already names the status, so no
  // suffix follows.
  EXPECT_EQ(claude_code::model_http_error(500, " ")->message, "The agent returned HTTP 500");
}

TEST(ClaudeCodeText, QuestionPayloadAndIds) {
  auto p = claude_code::question_payload("apr_1", "AskUserQuestion",
                                         json_of(R"({"question":"Q?","options":[{"label":"a"},"b",{"x":1},3]})"), 2);
  // Four options go in and two come out: an object gives its "label", a string gives itself, and
  // {"x":1} and 3 are dropped.
  EXPECT_EQ(json::to_string(p),
            R"({"approval_id":"apr_1","kind":"question","tool":"AskUserQuestion","question":"Q?","options":["a","b"],"turn":2})");
  auto none = claude_code::question_payload("apr_1", "T", json_of("{}"), 0);
  EXPECT_EQ(none.find("options")->as_array().size(), 0u);
  std::string id = claude_code::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // In a UUID's text, index 14 is the version digit and index 19 the variant, which is 8, 9, a or
  // b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // The length of a UUID without its four dashes: 36 - 4.
  EXPECT_EQ(claude_code::uuid_simple().size(), 32u);
  EXPECT_NE(claude_code::uuid_simple(), claude_code::uuid_simple());
}

}  // namespace
