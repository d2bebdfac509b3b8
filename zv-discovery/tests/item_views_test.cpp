// Inventory item keys, items, MCP summaries and shadowing entries, as compact JSON text.

#include <gtest/gtest.h>

#include <string>

#include "zv_discovery/inventory_item.h"
#include "json_literal.h"
#include "zv_discovery/item_key.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using zv_discovery::FormatIssue;
using zv_discovery::InventoryItem;
using zv_discovery::ItemKey;
using zv_discovery::McpSummary;
using zv_discovery::Shadow;

using json::to_string;

// Pins the exact JSON that inventory types write and the exact messages that ItemKey gives when it
// refuses input. Expected values are compared as compact text, so field order and left-out fields
// count as much as the values. This key is shared by the tests: it is written out, read back in
// object and array form, and placed in the larger items. Keys can be read from a parsed value or
// straight from text, and the two routes word some refusals differently.
const ItemKey kKey{"claude", "skill", "user", "review"};

TEST(InventoryViews, ItemKeyAndList) {
  EXPECT_EQ(to_string(kKey.serialize()),
            R"({"family":"claude","kind":"skill","scope":"user","name":"review"})");
  // The two literals are joined by the compiler into one array text; the comma between the
  // elements sits at the end of the first.
  EXPECT_EQ(to_string(ItemKey::list_to_value({kKey, {"codex", "mcp", "project", "db"}})),
            R"([{"family":"claude","kind":"skill","scope":"user","name":"review"},)"
            R"({"family":"codex","kind":"mcp","scope":"project","name":"db"}])");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(to_string(ItemKey::list_to_value({})), "[]");
}

using testing_support::json_of;

// Reads one key from an object or from an array whose elements stand in the order family, kind,
// scope, name.
TEST(InventoryViews, ItemKeyReading) {
  struct Case {
    const char* json;
    const char* refusal;  // nullptr: reads as kKey
  };
  // An object may carry unknown fields, but an array must have exactly four elements. A wrong type
  // is reported before fields that are still missing: {"family":1} also lacks kind, scope and
  // name, yet the refusal is about the integer.
  const Case cases[] = {
      {R"({"family":"claude","kind":"skill","scope":"user","name":"review","extra":1})", nullptr},
      {R"(["claude","skill","user","review"])", nullptr},
      {R"({"family":"claude","kind":"skill","name":"review"})", "missing field `scope`"},
      {R"({"family":"claude","kind":"skill","scope":"user","name":null})",
       "invalid type: null, expected a string"},
      {R"({"family":1})", "invalid type: integer `1`, expected a string"},
      {R"(["claude","skill","user"])", "invalid length 3, expected struct ItemKey with 4 elements"},
      {R"(["claude","skill","user","review","x"])",
       "invalid length 5, expected fewer elements in array"},
      {R"("claude")", "invalid type: string \"claude\", expected struct ItemKey"},
  };
  for (const Case& c : cases) {
    auto read = ItemKey::deserialize(json_of(c.json));
    if (c.refusal == nullptr) {
      // ASSERT ends the test before *read is used on a failed result. The streamed read.error() is
      // evaluated when the assertion fails, which is when there is an error to show.
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
      EXPECT_EQ(*read, kKey);
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.refusal) << c.json;
    }
  }
}

// Covers both list readers: list_value takes a parsed value, list_from_text takes the text itself
// and can therefore give a line and column.
TEST(InventoryViews, ItemKeyLists) {
  const ItemKey other{"codex", "mcp", "project", "db"};
  EXPECT_EQ(ItemKey::list_value(ItemKey::list_to_value({kKey, other})),
            (std::vector<ItemKey>{kKey, other}));
  EXPECT_EQ(ItemKey::list_value(json_of("null")).error(), "invalid type: null, expected a sequence");
  // One bad element refuses the whole list. The first element is complete in array form, so the
  // message comes from the second, which has family but no kind.
  EXPECT_EQ(ItemKey::list_value(json_of(R"([["a","b","c","d"],{"family":"a"}])")).error(),
            "missing field `kind`");

  // The stored selection is read from its text: positions, duplicates and surplus elements.
  const std::string stored = to_string(ItemKey::list_to_value({kKey, other}));
  EXPECT_EQ(ItemKey::list_from_text(stored), (std::vector<ItemKey>{kKey, other}));
  // Column 23 is the closing quote of the second "family" key, counted from 1, so the duplicate is
  // refused before its value is read.
  EXPECT_EQ(ItemKey::list_from_text(R"([{"family":"a","family":"b"}])").error(),
            "duplicate field `family` at line 1 column 23");
  // Column 19 is the opening quote of "e", the fifth element. The reader of parsed values refuses
  // the same surplus with "invalid length 5" instead.
  EXPECT_EQ(ItemKey::list_from_text(R"([["a","b","c","d","e"]])").error(),
            "trailing characters at line 1 column 19");
}

// Each richer item starts as a copy of the smallest one, so the difference between two expected
// texts comes from the fields set here.
TEST(InventoryViews, ItemLeavesOutAbsentEmptyAndFalse) {
  struct Case {
    InventoryItem item;
    const char* json;
  };
  InventoryItem smallest{.key = kKey, .source_root = "~/.claude/skills", .digest = "ab12"};
  // The flag without hook names: has_hooks is written on its own and the empty hooks list stays
  // out.
  InventoryItem hooks_only = smallest;
  hooks_only.has_hooks = true;
  InventoryItem full = smallest;
  full.real_digest = "cd34";
  full.description = "Reviews code";
  full.version = "1.2.0";
  // Issues are written as words in the order held here, without sorting.
  full.format_issues = {FormatIssue::NameMismatch, FormatIssue::DescriptionTooLong};
  // The url and key lists are unset, and the nested object leaves them out too.
  full.mcp_summary = McpSummary{.transport = "stdio", .command = "npx", .args_count = 2};
  full.has_hooks = true;
  full.hooks = {"PreToolUse"};
  full.has_plaintext_secret = true;
  full.components = {"skills/a", "hooks/b"};
  const Case cases[] = {
      {smallest,
       R"({"family":"claude","kind":"skill","scope":"user","name":"review",)"
       R"("source_root":"~/.claude/skills","digest":"ab12"})"},
      {hooks_only,
       R"({"family":"claude","kind":"skill","scope":"user","name":"review",)"
       R"("source_root":"~/.claude/skills","digest":"ab12","has_hooks":true})"},
      {full,
       R"({"family":"claude","kind":"skill","scope":"user","name":"review",)"
       R"("source_root":"~/.claude/skills","digest":"ab12","real_digest":"cd34",)"
       R"("description":"Reviews code","version":"1.2.0",)"
       R"("format_issues":["name_mismatch","description_too_long"],)"
       R"("mcp_summary":{"transport":"stdio","command":"npx","args_count":2},)"
       R"("has_hooks":true,"hooks":["PreToolUse"],"has_plaintext_secret":true,)"
       R"("components":["skills/a","hooks/b"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.item.serialize()), c.json);
}

// The same words appear in an item's format_issues, so changing one changes the written JSON. A
// new enumerator needs its own row, since the loop covers just the listed pairs.
TEST(InventoryViews, FormatIssueWords) {
  const std::pair<FormatIssue, const char*> words[] = {
      {FormatIssue::FrontmatterMissing, "frontmatter_missing"},
      {FormatIssue::MissingName, "missing_name"},
      {FormatIssue::MissingDescription, "missing_description"},
      {FormatIssue::NameInvalid, "name_invalid"},
      {FormatIssue::NameMismatch, "name_mismatch"},
      {FormatIssue::DescriptionTooLong, "description_too_long"},
  };
  for (const auto& [issue, word] : words) EXPECT_EQ(zv_discovery::to_word(issue), word);
}

// In a summary, absent and empty differ: an unset list is left out, while a list that is set but
// empty is written as []. An item's own empty lists are left out instead.
TEST(InventoryViews, McpSummaryKeepsPresentEmptyLists) {
  struct Case {
    McpSummary summary;
    const char* json;
  };
  // An args_count of 0 is likewise written, because it is set. The keys TOKEN and HOME keep their
  // given order, so serializing does not sort them.
  const Case cases[] = {
      {{.transport = "http", .url = "https://mcp.example.test"},
       R"({"transport":"http","url":"https://mcp.example.test"})"},
      {{.transport = "stdio", .env_keys = std::vector<std::string>{},
        .header_keys = std::vector<std::string>{"Authorization"}},
       R"({"transport":"stdio","env_keys":[],"header_keys":["Authorization"]})"},
      {{.transport = "stdio", .command = "node", .args_count = 0,
        .env_keys = std::vector<std::string>{"TOKEN", "HOME"}},
       R"({"transport":"stdio","command":"node","args_count":0,"env_keys":["TOKEN","HOME"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.summary.serialize()), c.json);
}

// harnesses is written even when empty, as [], and the entries keep the order of the list.
TEST(InventoryViews, ShadowKeyOrder) {
  EXPECT_EQ(to_string(Shadow::list_to_value({{"codex", "~/.codex/skills", {}},
                                        {"claude", "~/.claude/skills", {"claude_code"}}})),
            R"([{"family":"codex","source_root":"~/.codex/skills","harnesses":[]},)"
            R"({"family":"claude","source_root":"~/.claude/skills","harnesses":["claude_code"]}])");
}

}  // namespace
