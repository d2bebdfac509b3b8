// The skill, plugin and MCP parsers on small fixture files.

#include "zv_discovery/parsers.h"

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "temp_dir.h"
#include "zv_discovery/digest.h"
#include "zv_redact/redactor.h"

namespace {

namespace fs = std::filesystem;
using discovery_fixture::write_file;
using namespace zv_discovery;

// Runs the skill, plugin and server parsers directly on files in a temporary folder, without the
// scan that would normally find them. hit_for builds the input a parser expects, with source roots
// written as if the temporary folder were the home folder. Each test writes its files first, calls
// one parser and checks names, source roots and digests of the items. The temporary folder and the
// redactor belong to the fixture and must outlive the hits, which point at the redactor.
struct ParserFixture : ::testing::Test {
  testing_support::TempDir t;
  zv_redact::Redactor redactor;

  // The file must lie under the temporary folder, since the result of root_of is dereferenced for
  // the hit's own source root. It need not exist.
  Hit hit_for(const fs::path& file, std::optional<std::string> pointer = {}) {
    fs::path base = t.path();
    // Captures base by value, because the function is stored in the returned hit and runs after
    // this call has ended.
    SourceRootFn root_of = [base](const fs::path& p) -> std::optional<std::string> {
      auto rel = p.lexically_relative(base);
      // A relative path that starts with ".." leaves the base folder, so it has no source root.
      if (rel.empty() || rel.native().starts_with("..")) return std::nullopt;
      return "~/" + rel.string();
    };
    return {"claude_code", "plugin", "user", file, *root_of(file), root_of, &redactor, std::move(pointer)};
  }
};

TEST_F(ParserFixture, SkillIsNamedByItsFolderAndMasksItsDescription) {
  std::string secret = "ghp_" + std::string(36, 'A');
  // The loop below ends at 1201 characters: 40 for the token and 129 repeats of 9. The 1161 after
  // the token exceed 1024 by themselves, so the text is too long whatever the length of the mark.
  std::string desc = secret;
  while (desc.size() < 1200) desc += " and more";
  write_file(t / "real/dir-x/SKILL.md", "---\nname: other\ndescription: " + desc + "\nversion: 2\n---\n");
  fs::create_directories(t / "skills");
  // Three names compete here: the link "linked", its target "dir-x" and the front matter's
  // "other". The item takes the link's name.
  fs::create_directory_symlink(t / "real/dir-x", t / "skills/linked");
  auto hit = hit_for(t / "skills/linked/SKILL.md");
  hit.kind = "skill";
  auto out = parsers::skill_frontmatter(hit);
  ASSERT_EQ(out.size(), 1u);
  const InventoryItem& item = out[0].item;
  EXPECT_EQ(item.key.name, "linked");
  EXPECT_TRUE(out[0].linked);
  EXPECT_EQ(out[0].path, t / "skills/linked");
  EXPECT_EQ(item.source_root, "~/skills/linked");
  // The digest is that of the target folder, so a linked skill and its original can be recognised
  // as the same.
  EXPECT_EQ(item.real_digest, digest::tree_digest(t / "real/dir-x").value());
  ASSERT_TRUE(item.description);
  EXPECT_EQ(item.description->find(secret), std::string::npos);
  EXPECT_TRUE(item.description->starts_with(std::string(zv_redact::MARK)));
  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped.
  for (char c : *item.description) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1024u);
  EXPECT_EQ(item.version, "2");
  // The description was cut to 1024 characters, yet the issue about its length remains.
  EXPECT_EQ(item.format_issues, (std::vector{FormatIssue::NameMismatch, FormatIssue::DescriptionTooLong}));
  EXPECT_TRUE(parsers::skill_frontmatter(hit_for(t / "missing/SKILL.md")).empty());
}

TEST_F(ParserFixture, PluginsTakeTheFirstUserEntryAndReadTheirFolder) {
  fs::path dir = t / "plugins/p1";
  write_file(dir / "skills/b/SKILL.md", "b");
  write_file(dir / "skills/a/SKILL.md", "a");
  // A folder without SKILL.md, so "c" is missing from the components.
  write_file(dir / "skills/c/README", "c");
  // The server m and the hook Stop are also declared in the two files below. Components and hooks
  // are merged, so each appears once and the lists come out sorted.
  write_file(dir / ".claude-plugin/plugin.json", R"({"mcpServers":{"z":{},"m":{}},"hooks":{"Stop":{}}})");
  write_file(dir / ".mcp.json", R"({"mcpServers":{"m":{}}})");
  write_file(dir / "hooks/hooks.json", R"({"hooks":{"Stop":{},"Start":{}}})");
  std::string installed = R"({"plugins":{
    "p1@m":[{"scope":"project","installPath":"x"},{"scope":"user","installPath":")" + dir.string() + R"(","version":"1.0"}],
    "only/project~":[{"scope":"project"}],
    "bare/k~":{"version":3},
    "gone":{"installPath":")" + (t / "plugins/gone").string() + R"("},
    "bad":"text"}})";
  write_file(t / "installed.json", installed);
  auto out = parsers::claude_plugins(hit_for(t / "installed.json"));
  // Of five entries, the one with just a project scope and the one that is a plain text give no
  // item. The rest keep the order of the file.
  ASSERT_EQ(out.size(), 3u);
  const InventoryItem& p1 = out[0].item;
  EXPECT_EQ(p1.key.name, "p1@m");
  EXPECT_EQ(p1.source_root, "~/plugins/p1");
  EXPECT_EQ(p1.version, "1.0");
  EXPECT_EQ(p1.components, (std::vector<std::string>{"a", "b", "m", "z"}));
  EXPECT_EQ(p1.hooks, (std::vector<std::string>{"Start", "Stop"}));
  EXPECT_TRUE(p1.has_hooks);
  EXPECT_EQ(p1.real_digest, digest::tree_digest(dir).value());
  EXPECT_EQ(out[0].path, dir);

  const InventoryItem& bare = out[1].item;
  EXPECT_EQ(bare.key.name, "bare/k~");
  // The plugin has no folder, so its source root points into the JSON. Pointer escaping writes /
  // as ~1 and ~ as ~0, turning bare/k~ into bare~1k~0.
  EXPECT_EQ(bare.source_root, "~/installed.json#/plugins/bare~1k~0");
  // Without a folder the digest is taken over the compact text of the entry itself.
  EXPECT_EQ(bare.digest, "sha256:" + digest::sha256_hex(R"({"version":3})"));
  EXPECT_EQ(bare.real_digest, bare.digest);
  // The version is the number 3, not a string, and is not taken over.
  EXPECT_FALSE(bare.version);
  EXPECT_EQ(out[1].path, t / "installed.json");

  const InventoryItem& gone = out[2].item;
  EXPECT_EQ(gone.source_root, "~/plugins/gone");
  // The install folder does not exist, so there is no tree to digest and the entry's own digest
  // stands in.
  EXPECT_EQ(gone.real_digest, gone.digest);
  EXPECT_TRUE(gone.components.empty() && gone.hooks.empty() && !gone.has_hooks);
}

TEST_F(ParserFixture, McpServersAtAPointerAndDigestsIgnoreKeyOrder) {
  write_file(t / "a.json", R"({"mcpServers":{"x/y":{"command":"c","env":{"K":"v"}},"t":"text","u":{"url":"https://h"}}})");
  write_file(t / "b.json", R"({"mcpServers":{"x/y":{"env":{"K":"v"},"command":"c"}}})");
  auto a = parsers::mcp_servers(hit_for(t / "a.json", "/mcpServers"));
  auto b = parsers::mcp_servers(hit_for(t / "b.json", "/mcpServers"));
  // The server "t" is a text, not an object, and is skipped; "u" therefore follows at index 1.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].item.key.name, "x/y");
  EXPECT_EQ(a[0].item.source_root, "~/a.json#/mcpServers/x~1y");
  // The two files give command and env in opposite order, so equal digests show that key order
  // does not count.
  EXPECT_EQ(a[0].item.digest, b[0].item.digest);
  EXPECT_EQ(a[0].item.real_digest, a[0].item.digest);
  EXPECT_TRUE(a[0].item.has_plaintext_secret);
  ASSERT_TRUE(a[0].item.mcp_summary);
  EXPECT_EQ(a[0].item.mcp_summary->command, "c");
  EXPECT_EQ(a[1].item.mcp_summary->transport, "http");
  EXPECT_TRUE(parsers::mcp_servers(hit_for(t / "a.json", "/nothing")).empty());
  // Cut off after the colon: a file that does not parse yields an empty list, as an unknown
  // pointer does.
  write_file(t / "bad.json", "{\"mcpServers\":");
  EXPECT_TRUE(parsers::mcp_servers(hit_for(t / "bad.json", "/mcpServers")).empty());
}

}  // namespace
