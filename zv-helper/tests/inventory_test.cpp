// Item keys and their order, deltas between reports, where a reported source lives here, and
// the folders a file watch covers.

#include "zv_helper/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace zv_helper::inventory;

// Checks the inventory on values built in memory: keyed turns a list of items into an ordered map,
// delta compares two such maps, resolve_item turns a reported source into a local folder, and
// watch_roots turns discovery rules into folders with a recursive flag. The item helper fixes kind
// and digest and derives the source root from the name, so two items built from the same arguments
// differ only in what a test changes afterwards. It must read the name back from the key, because
// the parameter has been moved from by then.
InventoryItem item(std::string family, std::string scope, std::string name) {
  InventoryItem i;
  i.key = {std::move(family), "skill", std::move(scope), std::move(name)};
  i.source_root = "~/.claude/skills/" + i.key.name;
  i.digest = "sha256:0";
  return i;
}

TEST(ItemKeys, OrderAndKeyedMaps) {
  EXPECT_NE(ItemKey({"claude_code", "skill", "user", "a"}), ItemKey({"claude_code", "skill", "project:r1", "a"}));
  // The family is compared before the name: "agents" comes first although its name "z" sorts after
  // "a".
  EXPECT_LT(ItemKey({"agents", "skill", "user", "z"}), ItemKey({"claude_code", "skill", "user", "a"}));
  EXPECT_LT(ItemKey({"x", "skill", "user", "a"}), ItemKey({"x", "skill", "user", "ab"}));
  EXPECT_LT(ItemKey({"x", "skill", "user", "ab"}), ItemKey({"x", "skill", "user", "b"}));
  EXPECT_TRUE(keyed({}).empty());
  auto first = item("x", "user", "a");
  auto second = first;
  second.description = "later";
  // Both items have the same key, so one entry remains, and the later item in the list replaces
  // the earlier one.
  auto map = keyed({first, second});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.description, "later");
}

TEST(ItemKeys, Deltas) {
  auto a = item("x", "user", "a");
  auto b = item("x", "user", "b");
  auto c = item("x", "user", "c");
  auto d = delta(keyed({a, b}), keyed({a, b}));
  EXPECT_TRUE(d.changed.empty() && d.removed.empty());
  // The items go in as c, a, b and come out in key order, since the delta follows the maps and not
  // the order of the report.
  d = delta({}, keyed({c, a, b}));
  ASSERT_EQ(d.changed.size(), 3u);
  EXPECT_EQ(d.changed[0].key.name, "a");
  EXPECT_EQ(d.changed[2].key.name, "c");
  // b is equal on both sides and is left out. A new item counts as changed and arrives whole,
  // while a removed one is reported by its key alone.
  d = delta(keyed({a, b}), keyed({b, c}));
  ASSERT_EQ(d.changed.size(), 1u);
  EXPECT_EQ(d.changed[0].key.name, "c");
  ASSERT_EQ(d.removed.size(), 1u);
  EXPECT_EQ(d.removed[0].name, "a");
  // Any field counts: the description, the order of hooks, a member of the MCP summary.
  auto hooks = b;
  hooks.hooks = {"x", "y"};
  auto swapped = hooks;
  swapped.hooks = {"y", "x"};
  auto summary = b;
  summary.mcp_summary = zv_discovery::McpSummary{"stdio", "npx", 1, {}, {}, {}};
  auto other = summary;
  other.mcp_summary->args_count = 2;
  auto described = b;
  described.description = "new";
  // Both sides of each pair share the key of b, so the single change comes from comparing
  // contents, not from an item that appeared.
  for (auto [base, now] : {std::pair{hooks, swapped}, std::pair{summary, other}, std::pair{b, described}}) {
    EXPECT_EQ(delta(keyed({base}), keyed({now})).changed.size(), 1u);
  }
}

TEST(ResolveItem, UserEntriesForAnyoneProjectEntriesOnlyInsideTheirCopy) {
  ScanRoots roots{"/h", {{"r1", "/w/p"}, {"r2", "/w/b"}}};
  const std::vector<SourceEntry> user{{"user", "~/.claude/skills/x"}};
  // A missing result becomes the path "none", so a failed lookup shows up as a mismatch instead of
  // reading an empty optional.
  auto dir = [](const std::optional<local_exec::ArchiveSource>& s) { return s ? s->dir : fs::path("none"); };
  // No result and a result without a boundary both give nullopt here, so the check for user
  // entries relies on the dir check with the same arguments having shown that the lookup succeeds.
  auto within = [](const std::optional<local_exec::ArchiveSource>& s) { return s ? s->within : std::nullopt; };
  EXPECT_EQ(dir(resolve_item(roots, user, "~/.claude/skills/x", std::nullopt)), fs::path("/h/.claude/skills/x"));
  EXPECT_EQ(dir(resolve_item(roots, user, "~/.claude/skills/x", fs::path("/anywhere"))), fs::path("/h/.claude/skills/x"));
  EXPECT_EQ(within(resolve_item(roots, user, "~/.claude/skills/x", std::nullopt)), std::nullopt);
  EXPECT_FALSE(resolve_item(roots, user, "~/.claude/skills/y", std::nullopt));

  const std::vector<SourceEntry> project{{"project:r1", ".claude/skills/x"}};
  // The working folder only selects the project. The source is joined to the project's folder
  // /w/p, not to /w/p/src.
  EXPECT_EQ(dir(resolve_item(roots, project, ".claude/skills/x", fs::path("/w/p/src"))), fs::path("/w/p/.claude/skills/x"));
  // A project item's folder must lie in the project's copy.
  EXPECT_EQ(within(resolve_item(roots, project, ".claude/skills/x", fs::path("/w/p/src"))), fs::path("/w/p"));
  // /w/p2 begins with the text /w/p but is a sibling folder, so containment has to go by whole
  // path elements and not by string prefix.
  EXPECT_FALSE(resolve_item(roots, project, ".claude/skills/x", fs::path("/w/p2")));
  EXPECT_FALSE(resolve_item(roots, project, ".claude/skills/x", std::nullopt));

  ScanRoots two{"/h", {{"r1", "/w/a"}, {"r2", "/w/b"}}};
  const std::vector<SourceEntry> both{{"project:r1", ".mcp.json"}, {"project:r2", ".mcp.json"}};
  // Both projects report the same relative source. The working folder /w/b/x lies in r2's copy, so
  // r2 is chosen although r1's entry comes first.
  EXPECT_EQ(dir(resolve_item(two, both, ".mcp.json", fs::path("/w/b/x"))), fs::path("/w/b/.mcp.json"));
}

TEST(WatchRoots, TheBuiltInRulesGiveNineRootsWithTheHomeFolderAlone) {
  ScanRoots roots{"/H", {}};
  auto got = watch_roots(zv_discovery::manifest::builtin_rules(), roots);
  // The order is part of the expectation, as the loop below compares by index. Only the plugins
  // folder and the home folder itself are watched without their subfolders.
  const std::vector<std::pair<std::string, bool>> want{
      {"/H/.agents/skills", true},  {"/H/.claude/skills", true},       {"/H/.claude/plugins", false},
      {"/H", false},                {"/H/.codex/skills", true},        {"/H/.config/opencode/skills", true},
      {"/H/.pi/agent/skills", true}, {"/H/.hermes/skills", true},      {"/H/.dsh/skills", true}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].folder, fs::path(want[i].first)) << i;
    EXPECT_EQ(got[i].recursive, want[i].second) << i;
  }
  // With a project copy its roots follow each family's user roots.
  roots.projects.push_back({"r1", "/R"});
  got = watch_roots(zv_discovery::manifest::builtin_rules(), roots);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[1].folder, fs::path("/R/.agents/skills"));
}

TEST(WatchRoots, RuleShapes) {
  using zv_discovery::manifest::DiscoveryRule;
  using zv_discovery::manifest::NamedRules;
  auto glob = [](std::string g) { DiscoveryRule r; r.glob = std::move(g); return r; };
  auto path = [](std::string p) { DiscoveryRule r; r.path = std::move(p); return r; };
  // Five rules shrink to two roots. A glob gives the folder before its first wildcard, a plain
  // path gives its parent, and relative globs start at the home folder, so the first two rules
  // both mean /H and the other three all mean /H/a/b.
  NamedRules family{"f", {{glob("*/SKILL.md"), path("~/.claude.json"), glob("~/a//b/*/x"), glob("a/b/*"),
                         path("~/a/b/c.json")},
                        {}}};
  auto got = watch_roots({family}, ScanRoots{"/H", {}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].folder, fs::path("/H"));  // the glob's base itself; the file path adds nothing new
  EXPECT_TRUE(got[0].recursive);              // the first flag stays
  // Filesystem paths compare element by element, so the doubled slash does not matter and this
  // holds for either spelling.
  EXPECT_EQ(got[1].folder, fs::path("/H/a//b"));
  EXPECT_TRUE(got[1].recursive);
}

}  // namespace
