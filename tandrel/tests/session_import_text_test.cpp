// The pure parts of session import: message texts, line redaction and the conversion of a
// transcript into share-package events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "session_import/cshare/convert.h"
#include "session_import/redact_line.h"
#include "session_import/transcript_text.h"

namespace {

using namespace session_import;
const std::string M(zv_redact::MARK);

using testing_support::json_of;

std::optional<std::string> claude_user(std::string_view content) {
  auto c = json::read<ContentLite>(json_of(content));
  if (!c) return "error: " + c.error();
  return user_text(*c);
}

TEST(TranscriptText, ClaudeUserText) {
  EXPECT_EQ(claude_user(R"([{"type":"text","text":"a"},{"type":"tool_result","text":"x"},{"type":"text","text":"b"}])"),
            "a b");
  EXPECT_EQ(claude_user(R"("   Caveat: the messages below")"), std::nullopt);
  EXPECT_EQ(claude_user(R"("caveat: lower case")"), "caveat: lower case");
  EXPECT_EQ(claude_user(R"(" <command-name>x")"), std::nullopt);
  EXPECT_EQ(claude_user("[]"), std::nullopt);
  EXPECT_EQ(claude_user(R"([{"type":"text"},{"type":"tool_use","text":"t"}])"), std::nullopt);
  const std::string no_variant = "error: data did not match any variant of untagged enum ContentLite";
  for (const char* bad : {"1", "{}", "null", R"(["s"])", R"([{"type":1}])", R"([["text","t","x"]])"}) {
    EXPECT_EQ(claude_user(bad), no_variant) << bad;
  }
  auto blocks = json::read<ContentLite>(json_of(R"([{"type":"text","text":""},["text","p"]])"));
  ASSERT_TRUE(blocks);
  EXPECT_EQ(block_texts(std::get<std::vector<BlockLite>>(blocks->value)),
            (std::vector<std::string>{"", "p"}));
}

TEST(TranscriptText, ItemTexts) {
  json::Value items = json_of(R"([{"type":"input_text","text":"  # AGENTS.md instructions for x"},)"
                        R"({"type":"input_text","text":"#AGENTS.md instructions"},)"
                        R"({"type":"input_text","text":"# agents.md instructions"},)"
                        R"({"type":"input_text","text":"  word  "},{"type":"input_text","text":"<env>"},)"
                        R"({"type":"output_text","text":"o"},{"text":"t"},"s",{"type":"text","text":5}])");
  const json::Array& a = items.as_array();
  EXPECT_EQ(input_texts(a), (std::vector<std::string_view>{"#AGENTS.md instructions",
                                                           "# agents.md instructions", "word"}));
  EXPECT_EQ(output_texts(a), (std::vector<std::string_view>{"o"}));
  EXPECT_EQ(texts(a).size(), 7u);
  EXPECT_TRUE(text_blocks(a).empty());
  EXPECT_EQ(codex::agent_text(json_of(R"([{"type":"output_text","text":"a"},{"type":"output_text","text":""},)"
                                R"({"type":"output_text","text":"b"}])")),
            "a\n\n\n\nb");
  EXPECT_EQ(codex::agent_text(json_of(R"([{"type":"output_text","text":"  "}])")), std::nullopt);
  EXPECT_EQ(codex::user_text(json_of(R"("text")")), std::nullopt);
  EXPECT_EQ(codex::user_text(json_of(R"({"text":"x"})")), std::nullopt);
  EXPECT_EQ(codex::user_text(json_of(R"([{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}])")),
            "a\n\nb");
}

struct LineCase {
  std::string line;
  std::string output;
  std::uint64_t hits;
};

class RedactLine : public testing::TestWithParam<LineCase> {};

TEST_P(RedactLine, OutputAndHits) {
  const zv_redact::Redactor redactor;
  RedactedLine r = redact_line(GetParam().line, redactor);
  EXPECT_EQ(r.text, GetParam().output);
  EXPECT_EQ(r.hits, GetParam().hits);
}

const std::string kToken = "ghp_" + std::string(24, 'A');

INSTANTIATE_TEST_SUITE_P(
    Table, RedactLine,
    testing::Values(
        // Untouched JSON stays byte for byte; one masked string makes the whole line compact.
        LineCase{R"({"a": 1.50, "u":"http:\/\/x", "é":"\u00e9"} )", R"({"a": 1.50, "u":"http:\/\/x", "é":"\u00e9"} )", 0},
        LineCase{R"({"a": 1.50, "t": ")" + kToken + R"(", "n": "\u00e9\u0001"})",
                 R"({"a":1.5,"t":")" + M + R"(","n":"é\u0001"})", 1},
        LineCase{R"({"token=abcdefgh": "x"})", R"({"token=abcdefgh": "x"})", 0},
        LineCase{"\"" + kToken + "\"", "\"" + M + "\"", 1},
        LineCase{"{} " + kToken, "{} " + M, 1},
        LineCase{"", "", 0},
        // Markers already present are never counted.
        LineCase{M + " " + M + " " + kToken, M + " " + M + " " + M, 1},
        LineCase{R"({"a":")" + M + R"("})", R"({"a":")" + M + R"("})", 0},
        // A secret beside a marker the line held already adds none, and is masked all the same.
        LineCase{R"({"content": "password=)" + M + R"(hunter2hunter2secret"})", R"({"content":"password=)" + M + R"("})", 0},
        LineCase{R"(["-----BEGIN PRIVATE KEY-----\n)" + M + R"(\nabc\n-----END PRIVATE KEY-----"])", "[\"" + M + "\"]", 0},
        // URL user-info: the last "@" of the authority, "@" in the path, empty user-info.
        LineCase{"git https://u:p@ss@host/x@y", "git https://host/x@y", 1},
        LineCase{"see http://host/a@b?c=d@e", "see http://host/a@b?c=d@e", 0},
        LineCase{"http://@host", "http://host", 1},
        LineCase{"a://u@h b://v@i", "a://h b://i", 2},
        LineCase{"trailing @ and ://", "trailing @ and ://", 0},
        LineCase{R"({"https://u@h":"https://u@h"})", R"({"https://u@h":"https://h"})", 1},
        // A key block split over lines stays; inside one JSON string it is masked.
        LineCase{"-----BEGIN PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", 0},
        LineCase{R"(["-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----"])", "[\"" + M + "\"]", 1}));

TEST(StripRemoteUserinfo, Forms) {
  using cshare::strip_remote_userinfo;
  EXPECT_EQ(strip_remote_userinfo("https://user:p@ss@github.com/o/r.git"), "https://github.com/o/r.git");
  EXPECT_EQ(strip_remote_userinfo("https://github.com"), "https://github.com");
  EXPECT_EQ(strip_remote_userinfo("git@github.com:o/r.git"), "git@github.com:o/r.git");
  EXPECT_EQ(strip_remote_userinfo("ssh://git@host/p@x"), "ssh://host/p@x");
}

TEST(Timestamps, AcceptedShapes) {
  EXPECT_TRUE(cshare::accepted_timestamp("2025-01-02T03:04:05.678Z"));
  EXPECT_TRUE(cshare::accepted_timestamp("2025-01-02T03:04:05+01:00"));
  EXPECT_TRUE(cshare::accepted_timestamp("2025-01-02T03:04:05.1-0800"));
  EXPECT_FALSE(cshare::accepted_timestamp("2025-01-02T03:04:05"));
  EXPECT_FALSE(cshare::accepted_timestamp("2025-01-02 03:04:05Z"));
  EXPECT_FALSE(cshare::accepted_timestamp("2025-01-02T03:04Z"));
}

TEST(Shorten, CutsOnCharacterBoundary) {
  EXPECT_EQ(cshare::shorten("abc", 3), "abc");
  EXPECT_EQ(cshare::shorten("abcd", 3), "abc… (truncated)");
  EXPECT_EQ(cshare::shorten("ab密", 4), "ab… (truncated)");
  std::string big(1'048'577, 'a');
  std::string cut = cshare::shorten(big, cshare::MESSAGE_TEXT_LIMIT);
  EXPECT_EQ(cut, std::string(1'048'576, 'a') + "… (truncated)");
}

// The events of a transcript as compact JSON lines "type|payload|occurred_at".
std::vector<std::string> events_of(Source source, const std::string& transcript,
                                   cshare::Conversion* keep = nullptr) {
  auto conv = cshare::convert(source, transcript, "1970-01-01T00:00:00Z");
  EXPECT_TRUE(conv.has_value());
  std::vector<std::string> out;
  if (!conv) return out;
  for (const auto& e : conv->converter.events) {
    out.push_back(e.type + "|" + json::to_string(json::Value(e.payload)) + "|" + e.occurred_at);
  }
  if (keep) *keep = std::move(*conv);
  return out;
}

TEST(Convert, ClaudeCodeTurnsAndTools) {
  const std::string t =
      "\n"
      "plain text\n"
      "[1,2]\n"
      R"(  {"type":"user","timestamp":"2025-01-02T03:04:05.678Z","sessionId":"s1","cwd":"/w/proj","gitBranch":"main","message":{"content":"hello   world"}} )" "\r\n"
      R"({"type":"assistant","timestamp":"bad","sessionId":"s2","gitBranch":"","version":"1.2","message":{"model":"claude-x","content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t1","name":"Bash","input":{"cmd":"ls"}},{"type":"text","text":"B"}]}})" "\n"
      R"({"type":"user","isMeta":true,"timestamp":"2025-01-02T03:04:06Z","message":{"content":"meta"}})" "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"},{"text":"y"}],"is_error":true}]}})" "\n"
      R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"tool_use","input":null}]}})" "\n"
      R"({"type":"user","isSidechain":true,"message":{"content":"side"}})" "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"call_5","content":"done"}]}})" "\n"
      R"({"type":"user","message":{"content":"second"}})" "\n"
      R"({"type":"summary","summary":"  "})" "\n"
      R"({"type":"custom-title","customTitle":"Named"})";
  cshare::Conversion conv;
  auto ev = events_of(Source::ClaudeCode, t, &conv);
  const std::string t1 = "2025-01-02T03:04:05.678Z";
  const std::string t2 = "2025-01-02T03:04:06Z";
  EXPECT_EQ(ev, (std::vector<std::string>{
                    R"(message|{"role":"user","text":"hello   world","turn":1}|)" + t1,
                    "message|{\"role\":\"assistant\",\"text\":\"A\\n\\nB\",\"turn\":1}|" + t1,
                    R"(tool|{"tool_call_id":"t1","tool":"Bash","phase":"failed","input":{"cmd":"ls"},"turn":1,"output":"x\ny"}|)" + t1,
                    // The fourth event gets its position-based id; the result naming it completes it.
                    R"(tool|{"tool_call_id":"call_4","tool":"tool","phase":"started","input":null,"turn":1}|)" + t2,
                    R"(message|{"role":"user","text":"second","turn":2}|)" + t2}));
  // Only object lines reach the native copy; the spaces around the first stay.
  EXPECT_EQ(std::count(conv.native.begin(), conv.native.end(), '\n'), 10);
  EXPECT_TRUE(conv.native.starts_with("  {\"type\":\"user\""));
  const auto& f = conv.converter.facts;
  EXPECT_EQ(f.session_id, "s1");
  EXPECT_EQ(f.cwd, "/w/proj");
  EXPECT_EQ(f.branch, "main");
  EXPECT_EQ(f.model, "claude-x");
  EXPECT_EQ(f.harness_version, "1.2");
  EXPECT_EQ(f.first_message_title, "hello world");
  EXPECT_EQ(f.custom_title, "Named");
  EXPECT_EQ(f.first_timestamp, t1);
  EXPECT_EQ(f.last_timestamp, t2);
  EXPECT_EQ(conv.converter.turns, 2u);
  EXPECT_EQ(conv.converter.messages, 3u);
  EXPECT_EQ(conv.converter.tool_calls, 2u);
}

TEST(Convert, CallIdsFollowEventPositions) {
  // The fifth event without an id is call_5, and a result naming call_5 completes it.
  std::string t;
  for (int i = 0; i < 4; ++i) t += R"({"type":"user","message":{"content":"m"}})" "\n";
  t += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})" "\n";
  t += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"call_5","content":"ok"}]}})";
  auto ev = events_of(Source::ClaudeCode, t);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[4], R"(tool|{"tool_call_id":"call_5","tool":"Read","phase":"finished","input":null,"turn":4,"output":"ok"}|1970-01-01T00:00:00Z)");
}

TEST(Convert, CodexItems) {
  const std::string t =
      R"({"type":"session_meta","timestamp":"2025-03-01T10:00:00Z","payload":{"id":"sid","cwd":"/c","cli_version":"0.9","git":{"branch":"dev","repository_url":"https://u:tok@github.com/o/r"}}})" "\n"
      R"({"type":"turn_context","payload":{"model":"gpt-x"}})" "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":[\"ls\"]}"}})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call","call_id":"c2","arguments":"not json"}})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call","call_id":"c3","name":"x","arguments":{"a":1}}})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"{\"output\":\"files\",\"metadata\":{\"exit_code\":0}}"}})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c2","output":{"output":"bad","metadata":{"exit_code":2}}}})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c3","output":"plain"}})" "\n"
      R"({"type":"response_item","timestamp":"2025-03-01T10:00:09+00:00","payload":{"type":"web_search_call","id":"w1","action":{"q":"z"}}})" "\n"
      R"({"type":"response_item","payload":{"type":"web_search_call"}})" "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"bye"}]}})" "\n";
  cshare::Conversion conv;
  auto ev = events_of(Source::Codex, t, &conv);
  const std::string a = "|2025-03-01T10:00:00Z";
  const std::string b = "|2025-03-01T10:00:09+00:00";
  EXPECT_EQ(ev, (std::vector<std::string>{
                    R"(message|{"role":"user","text":"hi","turn":1})" + a,
                    R"(tool|{"tool_call_id":"c1","tool":"shell","phase":"finished","input":{"cmd":["ls"]},"turn":1,"output":"files","exit_code":0})" + a,
                    R"(tool|{"tool_call_id":"c2","tool":"function","phase":"failed","input":"not json","turn":1,"output":"bad","exit_code":2})" + a,
                    R"(tool|{"tool_call_id":"c3","tool":"x","phase":"finished","input":null,"turn":1,"output":"plain"})" + a,
                    R"(tool|{"tool_call_id":"w1","tool":"web_search","phase":"finished","input":{"q":"z"},"turn":1,"output":""})" + b,
                    R"(tool|{"tool_call_id":"call_6","tool":"web_search","phase":"started","input":null,"turn":1})" + b,
                    R"(message|{"role":"assistant","text":"bye","turn":1})" + b}));
  const auto& f = conv.converter.facts;
  EXPECT_EQ(f.git_remote, "https://github.com/o/r");
  EXPECT_EQ(f.model, "gpt-x");
  EXPECT_EQ(f.harness_version, "0.9");
  EXPECT_EQ(f.branch, "dev");
}

TEST(Convert, CodexSubagentRefusedEvenAfterMessages) {
  auto conv = cshare::convert(
      Source::Codex,
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})" "\n"
      R"({"type":"session_meta","payload":{"parent_thread_id":"p"}})",
      "1970-01-01T00:00:00Z");
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error().message, "A subagent session can't be imported on its own");
  EXPECT_EQ(conv.error().reason, "subagent_session");
}

TEST(Convert, SecretsMaskedInEventsAndNativeText) {
  cshare::Conversion conv;
  auto ev = events_of(Source::ClaudeCode,
                      R"({"type":"user","message":{"content":"use )" + kToken + R"( now"}})", &conv);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find("use " + M + " now"), std::string::npos);
  EXPECT_EQ(conv.native.find("ghp_"), std::string::npos);
  EXPECT_EQ(conv.hits, 1u);
}

}  // namespace
