// Harness views: probed harnesses, model lists and preparation errors, as compact JSON text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/claude_code_last.h"
#include "harness/detected.h"
#include "harness/models_result.h"
#include "harness/prepare_error.h"
#include "harness/running_session.h"
#include "json/write.h"

namespace {

using harness::Detected;
using harness::DetectStatus;
using harness::HarnessKind;
using harness::HarnessModel;
using harness::PrepareError;
using json::to_string;

// These tests build harness view objects by hand and compare their compact JSON with exact
// expected strings, so a renamed key, a changed key order or a null in place of an absent key
// fails a test. The two fixture functions are shared by the detection, result and
// preparation-error tests, so editing a field in one means editing the expected text in several
// places. The stored-reference tests also go the other way: text is parsed back into an object,
// and bad text must give an exact refusal message.
Detected claude_ok() {
  return Detected{HarnessKind::ClaudeCode, "/usr/local/bin/claude", "2.1.400", DetectStatus::Ok,
                  true, "2.1.310", "https://example.test/claude"};
}

// The not-found fixture: path, version and minimum version are unset, while the install URL is
// still filled in. It drives the null branch of each optional field in the tests that use it.
Detected codex_missing() {
  return Detected{HarnessKind::Codex, std::nullopt, std::nullopt, DetectStatus::None, false,
                  std::nullopt, "https://example.test/codex"};
}

// Between them the two fixtures show the optional fields both set and unset. An unset one keeps
// its key and is written as null, so a reader can count on the same seven keys.
TEST(HarnessViews, DetectedWritesAllSevenKeysWithNulls) {
  EXPECT_EQ(to_string(claude_ok().serialize()),
            R"({"kind":"claude_code","path":"/usr/local/bin/claude","version":"2.1.400",)"
            R"("status":"ok","hostable":true,"minVersion":"2.1.310",)"
            R"("installUrl":"https://example.test/claude"})");
  EXPECT_EQ(to_string(codex_missing().serialize()),
            R"({"kind":"codex","path":null,"version":null,"status":"none","hostable":false,)"
            R"("minVersion":null,"installUrl":"https://example.test/codex"})");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(to_string(Detected::list_to_value({})), "[]");
}

TEST(HarnessViews, DetectResultWritesNullDefault) {
  // Items and default are written independently: here a list without a default, below a default
  // with an empty list. Serializing does not require the default to be among the items.
  EXPECT_EQ(to_string(harness::DetectResult{{codex_missing()}, std::nullopt}.serialize()),
            R"({"items":[{"kind":"codex","path":null,"version":null,"status":"none",)"
            R"("hostable":false,"minVersion":null,"installUrl":"https://example.test/codex"}],)"
            R"("default":null})");
  EXPECT_EQ(to_string(harness::DetectResult{{}, HarnessKind::ClaudeCode}.serialize()),
            R"({"items":[],"default":"claude_code"})");
}

TEST(HarnessViews, KindAndStatusWords) {
  // The words must stand in the same order as kAllKinds, because one index reads both arrays. The
  // loop bound comes from kAllKinds, so a kind added there needs its word added here too, or the
  // index runs past the end of this array.
  const char* kinds[] = {"claude_code", "codex", "pi", "opencode", "hermes", "deepseek_dsh"};
  for (std::size_t i = 0; i < harness::kAllKinds.size(); ++i) {
    EXPECT_EQ(harness::name(harness::kAllKinds[i]), kinds[i]);
    // Parsing the same word must give back the same kind, so names and parser stay inverse to each
    // other.
    EXPECT_EQ(harness::parse_kind(kinds[i]), harness::kAllKinds[i]);
  }
  // Parsing is an exact match: upper-case letters are not folded and a leading space is not
  // trimmed. Both inputs give nullopt, not a nearest match.
  EXPECT_EQ(harness::parse_kind("Claude_Code"), std::nullopt);
  EXPECT_EQ(harness::parse_kind(" codex"), std::nullopt);
  EXPECT_EQ(harness::name(DetectStatus::Unsupported), "unsupported");
  EXPECT_EQ(harness::name(DetectStatus::Old), "old");
}

// Unlike the detection view, a model leaves out the keys of attributes that are unset, so absent
// means "not reported" and differs from a reported false or empty list.
TEST(HarnessViews, ModelKeepsOnlyReportedAttributes) {
  struct Case {
    HarnessModel model;
    const char* json;
  };
  // Designated initializers leave unnamed members unset, so the first case reduces to the id
  // alone. The last case sets each attribute seen in this table and so fixes the full key order.
  // Note that is_default is written under the shorter key "default".
  const Case cases[] = {
      {HarnessModel{.id = "m1"}, R"({"id":"m1"})"},
      // A reported false stays; an empty effort list stays.
      {HarnessModel{.id = "m2",
                    .is_default = false,
                    .supported_efforts = std::vector<std::string>{}},
       R"({"id":"m2","default":false,"supported_efforts":[]})"},
      {HarnessModel{.id = "m3",
                    .display_name = "Model 3",
                    .description = "d",
                    .is_default = true,
                    .resolved = "m3-2025",
                    .label = "fast",
                    .supported_efforts = std::vector<std::string>{"low", "high"},
                    .default_effort = "low"},
       R"({"id":"m3","display_name":"Model 3","description":"d","default":true,)"
       R"("resolved":"m3-2025","label":"fast","supported_efforts":["low","high"],)"
       R"("default_effort":"low"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.model.serialize()), c.json);
}

TEST(HarnessViews, ModelsResultKeyOrder) {
  // fetched_at is a signed number written as it is, so -5 is neither clamped nor refused. The
  // models key stays, as an empty array.
  harness::ModelsResult empty{HarnessKind::Codex, {}, -5, true};
  EXPECT_EQ(to_string(empty.serialize()),
            R"({"kind":"codex","models":[],"fetched_at":-5,"cached":true})");
  // This timestamp is too large for 32 bits, so the case also shows that the value is not narrowed
  // on its way to the text.
  harness::ModelsResult two{HarnessKind::ClaudeCode, {{.id = "a"}, {.id = "b"}}, 1700000000000,
                            false};
  EXPECT_EQ(to_string(two.serialize()),
            R"({"kind":"claude_code","models":[{"id":"a"},{"id":"b"}],)"
            R"("fetched_at":1700000000000,"cached":false})");
}

// Each alternative writes its code first and then its own fields, so the set of keys after "code"
// depends on which alternative is held.
TEST(HarnessViews, PrepareErrorVariants) {
  struct Case {
    PrepareError error;
    const char* code;
    const char* json;
  };
  // The outer braces build the PrepareError around one alternative. ChoiceNeeded embeds the
  // detection view unchanged, nulls included, and still writes "options" when there is nothing to
  // choose from. Old keeps version and minVersion as null when they are unknown, as its second
  // case shows.
  const Case cases[] = {
      {{PrepareError::ChoiceNeeded{{claude_ok(), codex_missing()}}},
       "HARNESS_CHOICE_NEEDED",
       R"({"code":"HARNESS_CHOICE_NEEDED","options":[)"
       R"({"kind":"claude_code","path":"/usr/local/bin/claude","version":"2.1.400",)"
       R"("status":"ok","hostable":true,"minVersion":"2.1.310",)"
       R"("installUrl":"https://example.test/claude"},)"
       R"({"kind":"codex","path":null,"version":null,"status":"none","hostable":false,)"
       R"("minVersion":null,"installUrl":"https://example.test/codex"}]})"},
      {{PrepareError::ChoiceNeeded{}}, "HARNESS_CHOICE_NEEDED",
       R"({"code":"HARNESS_CHOICE_NEEDED","options":[]})"},
      {{PrepareError::Old{HarnessKind::ClaudeCode, "2.0.1", "2.1.310", "https://i"}},
       "HARNESS_OLD",
       R"({"code":"HARNESS_OLD","kind":"claude_code","version":"2.0.1",)"
       R"("minVersion":"2.1.310","installUrl":"https://i"})"},
      {{PrepareError::Old{HarnessKind::ClaudeCode, std::nullopt, std::nullopt, "https://i"}},
       "HARNESS_OLD",
       R"({"code":"HARNESS_OLD","kind":"claude_code","version":null,"minVersion":null,)"
       R"("installUrl":"https://i"})"},
      {{PrepareError::NotHostable{HarnessKind::Hermes, "https://h"}}, "HARNESS_NOT_HOSTABLE",
       R"({"code":"HARNESS_NOT_HOSTABLE","kind":"hermes","installUrl":"https://h"})"},
      {{PrepareError::NotInstalled{HarnessKind::DeepseekDsh, "https://d"}},
       "HARNESS_NOT_INSTALLED",
       R"({"code":"HARNESS_NOT_INSTALLED","kind":"deepseek_dsh","installUrl":"https://d"})"},
  };
  for (const Case& c : cases) {
    // The code is checked twice, through the accessor and inside the JSON text, so the two cannot
    // drift apart unnoticed.
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(to_string(c.error.serialize()), c.json);
  }
}

// The list keeps the order it is given and uses the camel-case key sessionId. With no sessions it
// is an empty array.
TEST(HarnessViews, RunningSessionList) {
  EXPECT_EQ(to_string(harness::RunningSession::list_to_value({{"s1", true}, {"s2", false}})),
            R"([{"sessionId":"s1","busy":true},{"sessionId":"s2","busy":false}])");
  EXPECT_EQ(to_string(harness::RunningSession::list_to_value({})), "[]");
}

TEST(HarnessViews, ClaudeCodeLastStoredText) {
  // The directory holds two quote characters, so the round trip below passes only if writing
  // escapes them and reading undoes the escape.
  const harness::ClaudeCodeLast last{"abc", "/w/\"q\""};
  // The stored form is a two-element array without key names, so position carries the meaning: the
  // reference first, the directory second.
  EXPECT_EQ(last.to_text(), R"(["abc","/w/\"q\""])");
  EXPECT_EQ(harness::ClaudeCodeLast::from_text(last.to_text()), last);
  // The lookup key is a fixed prefix followed by the session id. Changing the prefix would leave
  // entries stored under the old one unfound.
  EXPECT_EQ(harness::claude_code_last_key("s1"), "claude_code_last:s1");

  struct Case {
    const char* text;
    const char* refusal;  // nullptr: reads as ("abc", "/w")
  };
  // Columns count from 1 and point to where reading stopped. In ["abc",5] the 5 is the eighth
  // character, hence column 8; a third element is refused at its first character, column 13. The
  // object is refused at column 0, before any of it is consumed. Whitespace around and between the
  // elements is accepted.
  const Case cases[] = {
      {R"(["abc","/w"])", nullptr},
      {" \n[ \"abc\" ,\t\"/w\" ]\r\n", nullptr},
      {R"(["abc"])", "invalid length 1, expected a tuple of size 2 at line 1 column 7"},
      {R"([])", "invalid length 0, expected a tuple of size 2 at line 1 column 2"},
      {R"("abc")", "invalid type: string \"abc\", expected a tuple of size 2 at line 1 column 5"},
      {R"({"a":1})", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
      {R"(["abc",5])", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"(["abc",null])", "invalid type: null, expected a string at line 1 column 11"},
      {R"(["abc","/w","x"])", "trailing characters at line 1 column 13"},
      {R"(["abc","/w"] x)", "trailing characters at line 1 column 14"},
      {R"(["abc","/w")", "EOF while parsing a list at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = harness::ClaudeCodeLast::from_text(c.text);
    if (c.refusal == nullptr) {
      // The streamed error is evaluated only when the assertion fails, which is when there is an
      // error to read. ASSERT also leaves the test at that point, so the dereference below never
      // sees a missing value.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, (harness::ClaudeCodeLast{"abc", "/w"}));
    } else {
      // The check must come before error(), which is meaningful only on a failed read.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
  }
}

TEST(HarnessViews, OnlyPlainResumeReferencesAreUsed) {
  struct Case {
    std::string ref;
    bool resumable;
  };
  // The accepted references use letters, digits, hyphens and underscores, have 1 to 100 characters
  // and do not start with a hyphen. So 100 characters pass and 101 do not, and "a-" passes while
  // "-a" does not. Text such as "--resume" would read as a command-line option.
  const Case cases[] = {
      {"0b5e-4f_A9", true},          {std::string(100, 'a'), true},
      {std::string(101, 'a'), false}, {"", false},
      {"abc.def", false},            {"--resume", false},
      {"-a", false},                 {"a-", true},
      {"a b", false},                {"ä", false},
  };
  for (const Case& c : cases) {
    // The extra parentheses are needed: without them the macro would split its argument at the
    // comma inside the braces. The directory is constant, so the reference alone decides the
    // result.
    EXPECT_EQ((harness::ClaudeCodeLast{c.ref, "/w"}.resumable()), c.resumable) << c.ref;
  }
}

}  // namespace
