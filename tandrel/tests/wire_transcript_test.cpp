// Reading single lines of local Claude Code and Codex transcripts into their lenient records.

#include <gtest/gtest.h>

#include <string>

#include "session_import/transcript_line.h"

namespace {

using session_import::BlockLite;
using session_import::LineLite;

// Returns the bare message without its place in the line. The place is checked once, through
// to_string(): in `{"isMeta":1}` the digit is the 11th character.
std::string outcome(const std::string& line) {
  auto r = LineLite::from_line(line);
  return r ? "ok" : r.error().message;
}

TEST(WireTranscript, ClaudeCodeLines) {
  // No field is required, so an empty object is a valid line.
  auto empty = LineLite::from_line("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->type);
  EXPECT_FALSE(empty->message);

  // `uuid` is a number and `sessionId` an array, yet the line is read: wrong types there don't
  // matter, whereas a wrong type in `type` or `isMeta` fails the line. A null `isMeta` counts as
  // absent.
  auto line = LineLite::from_line(
      R"({"type":"assistant","uuid":7,"sessionId":["x"],"isMeta":null,"cwd":"/p",)"
      R"("message":{"model":"m","content":[{"type":"text","text":"hi"},{"type":"tool_use"}]}})");
  ASSERT_TRUE(line) << line.error().to_string();
  EXPECT_EQ(line->type, "assistant");
  EXPECT_FALSE(line->is_meta);
  ASSERT_TRUE(line->message && line->message->content);
  // Content is either a text or a list of blocks. std::get throws if the other form was read,
  // which fails the test.
  const auto& blocks = std::get<std::vector<BlockLite>>(line->message->content->value);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, "hi");
  // A block without text, such as a tool use, stays in the list with its text unset.
  EXPECT_FALSE(blocks[1].text);

  auto text = LineLite::from_line(R"({"type":"user","message":{"content":"hello"}})");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(text->message->content->value), "hello");

  auto arr = LineLite::from_line(R"(["summary"])");
  ASSERT_TRUE(arr);
  // An array is read by position: the first element is the type, and fields past its end stay
  // unset.
  EXPECT_EQ(arr->type, "summary");
  EXPECT_FALSE(arr->timestamp);
}

TEST(WireTranscript, LinesThatFail) {
  // A fault anywhere inside `content` gives the same general message, because both forms are tried
  // and neither fits. A repeated key fails even when the values are equal. "trailing characters"
  // covers both a second value after the line and an array with too many elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"isMeta":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string"},
      {R"({"message":"hi"})", R"(invalid type: string "hi", expected struct MsgLite)"},
      {R"({"message":{"content":{"type":"text"}}})",
       "data did not match any variant of untagged enum ContentLite"},
      {R"({"message":{"content":3}})", "data did not match any variant of untagged enum ContentLite"},
      {R"({"message":{"content":[{"text":1}]}})",
       "data did not match any variant of untagged enum ContentLite"},
      {R"({"type":"user","type":"user"})", "duplicate field `type`"},
      {R"({"type":"user"} {"type":"user"})", "trailing characters"},
      {R"("user")", R"(invalid type: string "user", expected struct LineLite)"},
      {R"([null,null,null,null,null,null,null,null,null])", "trailing characters"},
  };
  for (const auto& [line, message] : cases) EXPECT_EQ(outcome(line), message) << line;
  // Text refusals carry their place in the line.
  EXPECT_EQ(LineLite::from_line(R"({"isMeta":1})").error().to_string(),
            "invalid type: integer `1`, expected a boolean at line 1 column 11");
}

TEST(WireTranscript, CodexLines) {
  using session_import::codex::LineLite;
  // The using-declaration above hides the outer LineLite, so this is the Codex record. The unknown
  // key `extra` is ignored.
  auto l = LineLite::from_line(
      R"({"type":"response_item","timestamp":"t","payload":{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"hi"}],"extra":1}})");
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->payload && l->payload->content);
  // Content is kept as a plain JSON value here, not sorted into text or blocks as in the Claude
  // Code record.
  EXPECT_TRUE(l->payload->content->is_array());
  EXPECT_EQ(l->payload->role, "user");

  // A null content reads as absent, not as a JSON null value.
  auto null_content = LineLite::from_line(R"({"payload":{"content":null}})");
  ASSERT_TRUE(null_content);
  EXPECT_FALSE(null_content->payload->content);

  // By position the payload has type first, role sixth and content seventh, so moving a field in
  // the record would change what such arrays mean.
  auto seven = LineLite::from_line(R"({"payload":["a","b","c","d","e","f","g"]})");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->payload->type, "a");
  EXPECT_EQ(seven->payload->role, "f");
  EXPECT_EQ(*seven->payload->content, json::Value("g"));

  // The payload may be an object or an array; a number fails the whole line and is not dropped.
  auto bad = LineLite::from_line(R"({"payload":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected struct PayloadLite");
  auto wrong = LineLite::from_line(R"(3)");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `3`, expected struct LineLite");
}

}  // namespace
