// Built-in discovery manifests and the manifest reader's refusals.

#include "zv_discovery/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zv_discovery::manifest::DiscoveryRule;
using zv_discovery::manifest::from_manifest;

// Checks the discovery rules that ship with the program, then the reader that turns manifest text
// into a name and two lists of rules, one for the user and one for projects. The built-in families
// are compared by position, so their order is part of what is tested. Reader tests feed small JSON
// texts to from_manifest and look either at the fields read or just at whether the text was
// refused.
TEST(ManifestBuiltin, SevenFamiliesInOrderWithTheirRules) {
  auto families = zv_discovery::manifest::builtin_rules();
  std::vector<std::string> names;
  for (auto& s : families) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "claude_code", "codex", "opencode", "pi", "hermes",
                                             "deepseek_dsh"}));
  // Fills the fields that the skill rules share. The positions are kind, parser, depth, glob, path
  // and pointer, so a skill rule has a glob and leaves the last two unset.
  auto skill = [](std::string glob, std::optional<std::uint32_t> depth = {}) {
    return DiscoveryRule{"skill", "skill_frontmatter", depth, glob, {}, {}};
  };
  EXPECT_EQ(families[0].rules.user, (std::vector{skill("~/.agents/skills/*/SKILL.md")}));
  EXPECT_EQ(families[0].rules.project, (std::vector{skill(".agents/skills/*/SKILL.md")}));
  // Plugin and server rules name one file by path instead of a glob, and the server rule adds a
  // JSON pointer to the object inside it.
  EXPECT_EQ(families[1].rules.user,
            (std::vector<DiscoveryRule>{
                skill("~/.claude/skills/*/SKILL.md"),
                {"plugin", "claude_plugins", {}, {}, "~/.claude/plugins/installed_plugins.json", {}},
                {"mcp", "mcp_servers", {}, {}, "~/.claude.json", "/mcpServers"}}));
  EXPECT_EQ(families[1].rules.project,
            (std::vector<DiscoveryRule>{skill(".claude/skills/*/SKILL.md"),
                                        {"mcp", "mcp_servers", {}, {}, ".mcp.json", "/mcpServers"}}));
  EXPECT_EQ(families[2].rules.user, (std::vector{skill("~/.codex/skills/*/SKILL.md")}));
  // The ** rules carry a depth limit, while the rules with a single * leave it unset.
  EXPECT_EQ(families[3].rules.user, (std::vector{skill("~/.config/opencode/skills/**/SKILL.md", 3)}));
  EXPECT_EQ(families[4].rules.user, (std::vector{skill("~/.pi/agent/skills/**/SKILL.md", 3)}));
  EXPECT_EQ(families[5].rules.user, (std::vector{skill("~/.hermes/skills/**/SKILL.md", 2)}));
  EXPECT_EQ(families[6].rules.user, (std::vector{skill("~/.dsh/skills/*/SKILL.md")}));
  // Starts at 2 because agents and claude_code, at 0 and 1, do have project rules.
  for (std::size_t i = 2; i < families.size(); ++i) EXPECT_TRUE(families[i].rules.project.empty()) << names[i];
}

TEST(ManifestRead, ReadsNameRulesAndNulls) {
  // One text holds several rules of reading: family wins over harness, the later of two kind
  // fields wins, a null max_depth counts as absent, and the unknown field note is ignored.
  auto s = from_manifest(R"({"family":"x","harness":"y","discovery":{"user":[
      {"kind":"a","kind":"skill","parse":"p","max_depth":null,"glob":"g","path":"q","note":1}]}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "x");
  EXPECT_EQ(s->rules.user, (std::vector<DiscoveryRule>{{"skill", "p", {}, "g", "q", {}}}));
  // With no family the harness gives the name, and an empty discovery object is accepted as two
  // empty lists.
  auto empty = from_manifest(R"({"harness":"h","discovery":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "h");
  EXPECT_TRUE(empty->rules.user.empty() && empty->rules.project.empty());
  // The largest 32-bit unsigned value still reads; one more, 4294967296, is among the refusals
  // below.
  auto depth = from_manifest(R"({"harness":"h","discovery":{"user":[{"kind":"k","parse":"p","max_depth":4294967295}]}})");
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->rules.user[0].max_depth, 4294967295u);
}

TEST(ManifestRead, Refusals) {
  // A family of the wrong type is refused even though a valid harness is there to fall back on. A
  // max_depth of 3.0 is refused like 2.5, although it is whole. One rule without parse refuses the
  // manifest, including the complete rule before it.
  const char* cases[] = {
      R"({"family":3,"harness":"y","discovery":{}})",
      R"({"harness":"y"})",
      R"({"harness":"y","discovery":{}} x)",
      R"({"harness":"y","discovery":[]})",
      R"({"harness":"y","discovery":{"user":{}}})",
      R"({"harness":"y","discovery":{"user":[{"kind":"k","parse":"p","max_depth":-1}]}})",
      R"({"harness":"y","discovery":{"user":[{"kind":"k","parse":"p","max_depth":2.5}]}})",
      R"({"harness":"y","discovery":{"user":[{"kind":"k","parse":"p","max_depth":3.0}]}})",
      R"({"harness":"y","discovery":{"user":[{"kind":"k","parse":"p","max_depth":4294967296}]}})",
      R"({"harness":"y","discovery":{"project":[{"kind":"k","parse":"p"},{"kind":"k"}]}})",
      R"({"harness":"y","discovery":{"user":[{"kind":"k","parse":"p","glob":1}]}})",
      R"(["harness"])",
  };
  for (const char* text : cases) EXPECT_FALSE(from_manifest(text)) << text;
}

}  // namespace
