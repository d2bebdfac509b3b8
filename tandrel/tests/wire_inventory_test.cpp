// Scan rows written for the desktop, the order and sets of item keys, the stored selection
// text and the keys of replica rows.

#include <gtest/gtest.h>

#include "inventory/item_key_set.h"
#include "inventory/scan_row.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using namespace inventory;

// Sets only the key, the two paths and the origin. Everything else keeps its default, which the
// minimal test pins down.
ScanRow sample_row() {
  ScanRow r;
  r.key = {"claude", "skill", "user", "pdf"};
  r.source_root = "/h/.claude/skills";
  r.path = "/h/.claude/skills/pdf/SKILL.md";
  r.origin = "scan";
  return r;
}

TEST(WireInventory, ScanRowMinimalKeepsSizeNullAndFlags) {
  // An unset size is written as null and the flags as false, while description, fingerprint and
  // `shadowed_by` are left out. The comparison is on text, so the field order counts too.
  EXPECT_EQ(json::to_string(sample_row().serialize()),
            R"({"family":"claude","kind":"skill","scope":"user","name":"pdf",)"
            R"("source_root":"/h/.claude/skills","path":"/h/.claude/skills/pdf/SKILL.md",)"
            R"("origin":"scan","size":null,"has_hooks":false,"has_plaintext_secret":false,)"
            R"("reported":false,"selected":false})");
}

TEST(WireInventory, ScanRowFull) {
  ScanRow r = sample_row();
  r.size = 1234;
  r.description = "d";
  // Two flags are set and two stay false, so swapping a set one with an unset one would show.
  r.has_hooks = true;
  r.selected = true;
  r.fingerprint = "fp";
  // The outer braces are the list, the next pair its single entry, and the inner pair that entry's
  // harnesses.
  r.shadowed_by = {{"codex", "/h/.codex/skills", {"codex", "pi"}}};
  EXPECT_EQ(json::to_string(r.serialize()),
            R"({"family":"claude","kind":"skill","scope":"user","name":"pdf",)"
            R"("source_root":"/h/.claude/skills","path":"/h/.claude/skills/pdf/SKILL.md",)"
            R"("origin":"scan","size":1234,"description":"d","has_hooks":true,)"
            R"("has_plaintext_secret":false,"reported":false,"selected":true,"fingerprint":"fp",)"
            R"("shadowed_by":[{"family":"codex","source_root":"/h/.codex/skills",)"
            R"("harnesses":["codex","pi"]}]})");
  EXPECT_EQ(json::to_string(ScanRow::list_to_value({})), "[]");
}

TEST(WireInventory, KeyOrderIsBytewise) {
  const ItemKey a{"a", "skill", "s", "n"};
  // Its kind and scope sort before those of `a`, yet it comes after: the family decides first.
  const ItemKey ab{"ab", "mcp", "a", "a"};
  const ItemKey upper{"B", "skill", "s", "n"};
  // The first byte is 0xC3. Compared as signed characters it would be negative and sort first, so
  // the order must use unsigned bytes.
  const ItemKey high{"\xc3\xa9", "skill", "s", "n"};  // non-ASCII sorts after ASCII
  const ItemKey by_name{"a", "skill", "s", "m"};
  // Six keys go in and five come out, because `a` is given twice. Upper-case "B" (0x42) comes
  // before lower-case "a" (0x61).
  auto sorted = sorted_list({high, ab, a, upper, by_name, a});
  EXPECT_EQ(sorted, (std::vector<ItemKey>{upper, by_name, a, ab, high}));
  EXPECT_EQ(sorted_list({a, a}).size(), 1u);
}

TEST(WireInventory, StoredSelectionText) {
  EXPECT_EQ(list_to_json_text({}), "[]");
  const std::string text = list_to_json_text({{"f", "skill", "s", "n\"1"}});
  EXPECT_EQ(text, R"([{"family":"f","kind":"skill","scope":"s","name":"n\"1"}])");
  auto back = ItemKey::list_from_text(text);
  ASSERT_TRUE(back);
  // Reading the text and writing it again must reproduce it exactly, including the escaped quote
  // in the name.
  EXPECT_EQ(list_to_json_text(*back), text);
}

TEST(WireInventory, ReplicaRowKeys) {
  // The parse result is dereferenced unchecked, so each row given here must be valid JSON.
  auto key_of = [](const char* row) { return from_item_field(*json::parse(row)); };
  auto k = key_of(R"({"machine_id":"m","item":{"family":"f","kind":"mcp","scope":"s","name":"n"}})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kind, "mcp");
  // A missing, null or non-object item, an item without its scope, and a row that is no object all
  // give no key.
  EXPECT_FALSE(key_of(R"({"machine_id":"m"})"));
  EXPECT_FALSE(key_of(R"({"item":null})"));
  EXPECT_FALSE(key_of(R"({"item":"f/mcp/s/n"})"));
  EXPECT_FALSE(key_of(R"({"item":{"family":"f","kind":"mcp","name":"n"}})"));
  EXPECT_FALSE(key_of(R"([1])"));
}

}  // namespace
