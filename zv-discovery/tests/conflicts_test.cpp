// Harness families and the shadowing of same-named skills.

#include "zv_discovery/conflicts.h"

#include <gtest/gtest.h>

namespace {

using namespace zv_discovery;
using conflicts::HarnessFamilies;

// Checks which families each harness reads and which same-named skills are reported as shadowed.
// The helpers build items whose source root is the family name plus "-root" and pass them on as
// pointers; the results of skill_shadows are then looked up by an item's index in that list.
InventoryItem skill_item(std::string family, std::string scope, std::string name, std::optional<std::string> real,
                         std::string kind = "skill") {
  InventoryItem i;
  i.key = {family, std::move(kind), std::move(scope), std::move(name)};
  i.source_root = family + "-root";
  i.real_digest = std::move(real);
  return i;
}

// The pointers lead into v, so it must outlive them and not grow; keeping its order is what lets
// s.at(1) mean v[1].
std::vector<const InventoryItem*> refs(const std::vector<InventoryItem>& v) {
  std::vector<const InventoryItem*> out;
  for (const auto& i : v) out.push_back(&i);
  return out;
}

TEST(Conflicts, BuiltinAndManifestFamilies) {
  auto all = conflicts::builtin_harness_families();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], (HarnessFamilies{"claude_code", {"agents", "claude_code"}}));
  EXPECT_EQ(all[2], (HarnessFamilies{"opencode", {"agents", "opencode", "claude_code"}}));
  EXPECT_EQ(all[5], (HarnessFamilies{"deepseek_dsh", {"agents", "deepseek_dsh"}}));
  // An explicitly empty family list stays empty and is not replaced by a default.
  EXPECT_EQ(conflicts::families_from_manifest(R"({"harness":"h","capabilities":{"skill_families":[]}})")->families,
            std::vector<std::string>{});
  EXPECT_EQ(conflicts::families_from_manifest(R"({"harness":"h","capabilities":{"supports_agent_skills":false}})")
                ->families,
            std::vector<std::string>{"h"});
  EXPECT_EQ(conflicts::families_from_manifest(R"({"harness":"h","capabilities":{"supports_agent_skills":true}})")
                ->families,
            (std::vector<std::string>{"agents", "h"}));
  // A manifest that names no harness gives no result at all.
  EXPECT_FALSE(conflicts::families_from_manifest(R"({"family":"agents"})"));
}

TEST(Conflicts, Shadows) {
  auto builtin = conflicts::builtin_harness_families();
  {
    std::vector<InventoryItem> v{skill_item("agents", "user", "x", "d1"), skill_item("claude_code", "user", "x", "d2"),
                                 skill_item("claude_code", "project:r", "x", "d3"),
                                 skill_item("agents", "user", "m", "d4", "mcp"),
                                 skill_item("claude_code", "user", "m", "d5", "mcp")};
    // Only item 1 gets an entry: the project copy is in another scope, and the two "m" items are
    // of kind "mcp".
    auto s = conflicts::skill_shadows(refs(v), builtin);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.at(1), (std::vector<Shadow>{{"agents", "agents-root", {"claude_code", "opencode"}}}));
  }
  {
    std::vector<InventoryItem> v{skill_item("agents", "user", "x", "d"), skill_item("claude_code", "user", "x", "d")};
    // Equal real digests mean the same content, so the shared name is no conflict.
    EXPECT_TRUE(conflicts::skill_shadows(refs(v), builtin).empty());
  }
  {
    std::vector<InventoryItem> v{skill_item("claude_code", "user", "x", "a"), skill_item("opencode", "user", "x", "b")};
    auto s = conflicts::skill_shadows(refs(v), builtin);
    ASSERT_EQ(s.size(), 1u);
    // The entry lists opencode alone as the harness, since claude_code's own list does not include
    // the opencode family.
    EXPECT_EQ(s.at(0), (std::vector<Shadow>{{"opencode", "opencode-root", {"opencode"}}}));
  }
  {
    std::vector<InventoryItem> v{skill_item("claude_code", "user", "x", "a"), skill_item("opencode", "user", "x", "b"),
                                 skill_item("agents", "user", "x", "c")};
    auto s = conflicts::skill_shadows(refs(v), builtin);
    EXPECT_EQ(s.at(0), (std::vector<Shadow>{{"agents", "agents-root", {"claude_code", "opencode"}}}));
    // In opencode both other copies give way to agents, so item 0 names agents there and not the
    // opencode copy.
    EXPECT_EQ(s.at(1), (std::vector<Shadow>{{"agents", "agents-root", {"opencode"}}}));
    EXPECT_FALSE(s.contains(2));
  }
  {
    std::vector<InventoryItem> v{skill_item("claude_code", "user", "x", "a"), skill_item("agents", "user", "x", "b")};
    auto s = conflicts::skill_shadows(refs(v), {{"h", {"claude_code", "agents"}}});
    // The agents copy is named even though this harness lists claude_code first.
    EXPECT_EQ(s.at(0), (std::vector<Shadow>{{"agents", "agents-root", {"h"}}}));
  }
}

}  // namespace
