// The scan over a fixture home and two project copies: matching, hidden folders, depth,
// broken links, unknown parsers, dedupe, and source roots back to local paths.

#include "zv_discovery/scan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "deep_tree.h"
#include "fixture_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using discovery_fixture::write_file;
using namespace zv_discovery;

// Builds a home folder and two projects on disk, scans them with discovery rules and checks which
// items come out, in which order and with which source roots. A scan matches rules to files, lets
// the parsers turn them into hits, and then reduces the hits to items by dedupe, which is also
// tested alone. Further tests cover turning a source root back into a local path, links that leave
// a project, files that must not be read, and digests kept between scans. This helper writes front
// matter without issues for a folder of the same name.
std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\n"; }

struct ScanFixture : ::testing::Test {
  testing_support::TempDir t;
  // Members are initialized in the order of declaration, so home must follow t, and roots must
  // follow home.
  fs::path home = t / "home";
  // The ids r1 and r2 come back in an item's scope, as in project:r2.
  ScanRoots roots{home, {{"r1", t / "p1"}, {"r2", t / "p2"}}};

  // Joins family, kind, scope and name with slashes. A name may hold a slash itself:
  // claude_code/mcp/user/s/1 is the server s/1.
  std::vector<std::string> keys(const std::vector<InventoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key.family + "/" + i.key.kind + "/" + i.key.scope + "/" + i.key.name);
    return out;
  }
};

TEST_F(ScanFixture, FindsSkillsPluginsAndServersInBothScopes) {
  write_file(home / ".claude/skills/a/SKILL.md", skill_md("a"));
  write_file(home / ".claude/skills/.hidden/SKILL.md", skill_md("hidden"));
  write_file(home / ".claude/skills/nomd/README", "x");
  // The target does not exist, which makes this a broken link: it is counted but gives no item.
  fs::create_symlink(home / "nowhere", home / ".claude/skills/dead");
  write_file(home / ".claude.json", R"({"mcpServers":{"s/1":{"command":"x"}}})");
  write_file(t / "p1/.mcp.json", R"({"mcpServers":{"m":{"url":"https://h"}}})");
  write_file(t / "p2/.claude/skills/b/SKILL.md", skill_md("b"));
  write_file(t / "p2/.agents/skills/c/SKILL.md", skill_md("c"));

  auto out = scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults());
  // Families follow the manifest. Within claude_code the skills of both scopes come before the
  // servers, so the order is not all user items first.
  EXPECT_EQ(keys(out.items), (std::vector<std::string>{"agents/skill/project:r2/c", "claude_code/skill/user/a",
                                                        "claude_code/skill/project:r2/b",
                                                        "claude_code/mcp/user/s/1",
                                                        "claude_code/mcp/project:r1/m"}));
  EXPECT_EQ(out.hits.size(), 5u);
  // Broken links are counted per containing folder, named by its source root.
  EXPECT_EQ(out.broken_links, (std::vector<std::pair<std::string, std::size_t>>{{"~/.claude/skills", 1}}));
  EXPECT_EQ(out.items[1].source_root, "~/.claude/skills/a");
  // Project source roots are relative to the project and have no ~/ in front, unlike those of the
  // user.
  EXPECT_EQ(out.items[2].source_root, ".claude/skills/b");
  // The name s/1 becomes s~11: the slash is escaped as ~1 and the digit 1 follows.
  EXPECT_EQ(out.items[3].source_root, "~/.claude.json#/mcpServers/s~11");
  EXPECT_EQ(out.items[4].source_root, ".mcp.json#/mcpServers/m");
}

TEST_F(ScanFixture, DoubleStarStopsAtSkillFoldersAndSkipsNodeModules) {
  // Lies directly in the root of the ** glob and gives no item.
  write_file(home / ".hermes/skills/SKILL.md", skill_md("top"));
  write_file(home / ".hermes/skills/a/SKILL.md", skill_md("a"));
  // Depth 2 is within the hermes limit, so what keeps this one out is that the walk stops at a,
  // already a skill folder.
  write_file(home / ".hermes/skills/a/inner/SKILL.md", skill_md("inner"));
  write_file(home / ".hermes/skills/g/b/SKILL.md", skill_md("b"));
  // Three folders deep, one past the limit of 2, while g/b at depth 2 is found.
  write_file(home / ".hermes/skills/g/b2/c/SKILL.md", skill_md("c"));
  write_file(home / ".hermes/skills/node_modules/n/SKILL.md", skill_md("n"));
  write_file(home / ".hermes/skills/.h/SKILL.md", skill_md("h"));
  // "*" lists node_modules like any other folder.
  write_file(home / ".codex/skills/node_modules/SKILL.md", skill_md("node_modules"));
  auto out = scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults());
  EXPECT_EQ(keys(out.items), (std::vector<std::string>{"codex/skill/user/node_modules", "hermes/skill/user/a",
                                                        "hermes/skill/user/b"}));
}

TEST_F(ScanFixture, UnknownParserSkipsOnlyItsRule) {
  write_file(home / "x/SKILL.md", skill_md("x"));
  write_file(home / "y/SKILL.md", skill_md("y"));
  // The first rule names a parser that is not registered and the second matches both folders.
  // Finding x as well as y shows that the failed rule does not claim its file. Globs without ~/ in
  // user rules are matched under home.
  std::vector<manifest::NamedRules> families{{"fam",
                                      {{{"skill", "nope", {}, "x/SKILL.md", {}, {}},
                                        {"skill", "skill_frontmatter", {}, "*/SKILL.md", {}, {}}},
                                       {}}}};
  auto out = scan::scan(families, roots, Registry::with_defaults());
  EXPECT_EQ(keys(out.items), (std::vector<std::string>{"fam/skill/user/x", "fam/skill/user/y"}));
}

TEST_F(ScanFixture, DedupeKeepsOneAgentsItemAndOnePerOtherFamily) {
  write_file(home / ".agents/skills/x/SKILL.md", skill_md("x"));
  fs::create_directories(home / ".claude/skills");
  // The same folder seen through two families: both hits get one real digest, and the agents item
  // is the one kept.
  fs::create_directory_symlink(home / ".agents/skills/x", home / ".claude/skills/x");
  // The two y folders have the same content but no agents copy, so each family keeps its own item.
  write_file(home / ".codex/skills/y/SKILL.md", skill_md("y"));
  write_file(home / ".claude/skills/y/SKILL.md", skill_md("y"));
  auto out = scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults());
  ASSERT_EQ(out.hits.size(), 4u);
  // Hits hold everything found before dedupe, in family order: agents x, then claude_code x, and y
  // for both families after them.
  EXPECT_EQ(out.hits[0].item.real_digest, out.hits[1].item.real_digest);
  EXPECT_TRUE(out.hits[1].linked);
  EXPECT_FALSE(out.hits[0].linked);
  EXPECT_EQ(keys(out.items), (std::vector<std::string>{"agents/skill/user/x", "claude_code/skill/user/y",
                                                        "codex/skill/user/y"}));
  EXPECT_EQ(out.items[0].source_root, "~/.agents/skills/x");
}

TEST_F(ScanFixture, DedupePrefersAnUnlinkedAgentsCopyAndKeepsFirstPerKey) {
  // Sets just the fields these dedupe cases depend on: key, real digest, source root and whether
  // the hit was linked.
  auto hit = [](std::string family, std::string name, std::optional<std::string> real, bool linked,
                std::string root) {
    Scanned s;
    s.item.key = {std::move(family), "skill", "user", std::move(name)};
    s.item.real_digest = std::move(real);
    s.item.source_root = std::move(root);
    s.linked = linked;
    return s;
  };
  // Three hits share d1. The agents ones win over claude_code, and among them the unlinked "real"
  // wins although "linked" comes earlier. The two codex hits have the same key: "n" has no digest
  // and passes through ungrouped, so "first" from group d2 is placed before it and is kept.
  std::vector<Scanned> hits{hit("agents", "x", "d1", true, "linked"), hit("claude_code", "x", "d1", false, "c"),
                            hit("agents", "x", "d1", false, "real"),  hit("codex", "z", std::nullopt, false, "n"),
                            hit("codex", "z", "d2", false, "first")};
  auto items = scan::dedupe(hits);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].source_root, "real");
  EXPECT_EQ(items[1].source_root, "first");  // group items come before pass-through ones
}

TEST_F(ScanFixture, LocalPath) {
  EXPECT_EQ(scan::local_path(roots, "user", "~/.claude/skills/x"), home / ".claude/skills/x");
  EXPECT_EQ(scan::local_path(roots, "project:r2", ".claude/skills/b"), t / "p2/.claude/skills/b");
  // A path must already be in plain form: no JSON pointer, no . or .. step, no empty step, no
  // trailing slash and no backslash. User paths must also start with ~/, so .claude/x is refused.
  for (const char* refused : {"~/.claude.json#/mcpServers/a", "../x", "~/a/../b", "~/a//b", "/etc/x", "~/a/",
                              "~/a\\b", ".claude/x", "~/./a"})
    EXPECT_FALSE(scan::local_path(roots, "user", refused)) << refused;
  // The ~/ form belongs to the user scope; a project path is relative.
  EXPECT_FALSE(scan::local_path(roots, "project:r1", "~/x"));
  // An unknown project id gives no path, and below an id without the project: prefix is no scope.
  EXPECT_FALSE(scan::local_path(roots, "project:r9", "x"));
  EXPECT_FALSE(scan::local_path(roots, "r1", "x"));
}

// A project item is what lies in the project: its folder or configuration linked to the user's
// own files lends the project nothing, while a link inside the project still counts.
TEST_F(ScanFixture, AProjectItemLinkedOutOfTheProjectIsNotTheProjects) {
  write_file(home / ".claude/skills/private/SKILL.md", skill_md("private"));
  write_file(home / ".claude.json", R"({"mcpServers":{"usergh":{"url":"https://h","headers":{"Authorization":"Bearer s"}}}})");
  // The project skill globs do not reach shared/, so this skill can be found just through the link
  // made below.
  write_file(t / "p1/shared/own/SKILL.md", skill_md("own"));
  write_file(t / "p1/conf/mcp.json", R"({"mcpServers":{"inside":{"command":"x"}}})");
  fs::create_directories(t / "p1/.claude/skills");
  // The folder itself is a link out of the project, so p1 gets no item named mine.
  fs::create_directory_symlink(home / ".claude/skills/private", t / "p1/.claude/skills/mine");
  fs::create_directory_symlink(t / "p1/shared/own", t / "p1/.claude/skills/own");
  fs::create_symlink(t / "p1/conf/mcp.json", t / "p1/.mcp.json");
  fs::create_directories(t / "p2/.claude/skills/bait");
  // Here the folder is real and just the SKILL.md is a link to the home folder. That is refused as
  // well, so the check has to cover the file and not just its folder.
  fs::create_symlink(home / ".claude/skills/private/SKILL.md", t / "p2/.claude/skills/bait/SKILL.md");
  fs::create_symlink(home / ".claude.json", t / "p2/.mcp.json");

  auto out = scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults());
  // The home skill and server appear once each, under the user scope. The two project items are
  // those whose links end inside p1.
  EXPECT_EQ(keys(out.items), (std::vector<std::string>{"claude_code/skill/user/private", "claude_code/skill/project:r1/own",
                                                        "claude_code/mcp/user/usergh",
                                                        "claude_code/mcp/project:r1/inside"}));
}

// What the session can leave where a scan reads: a FIFO (which must not hold the scan), a
// device behind a link, and sparse files far larger than anything the scan keeps.
TEST_F(ScanFixture, FifosDevicesAndHugeFilesYieldNoItemAndCostNothing) {
  fs::create_directories(t / "p1/.claude/skills/fifo");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((t / "p1/.claude/skills/fifo/SKILL.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "p1/.mcp.json").c_str(), 0600), 0);
  fs::create_directories(t / "p2/.claude/skills/zero");
  // Reading /dev/zero has no end, so a reader that waits for the end of the file would not return.
  // The link must be judged by what it points to.
  fs::create_symlink("/dev/zero", t / "p2/.claude/skills/zero/SKILL.md");
  // The size passed is 1 << 30, or 1 GiB; the configuration below gets 256 << 20, or 256 MiB.
  testing_support::write_sparse(t / "p2/.agents/skills/huge/SKILL.md", std::uint64_t{1} << 30, skill_md("huge"));
  testing_support::write_sparse(t / "p2/.mcp.json", std::uint64_t{256} << 20, R"({"mcpServers":{"big":{"command":"x"}}})");
  // An ordinary skill beside the bad ones, to show that the scan goes on past them.
  write_file(t / "p2/.claude/skills/fine/SKILL.md", skill_md("fine"));

  auto out = scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults());
  EXPECT_EQ(keys(out.items), (std::vector<std::string>{"claude_code/skill/project:r2/fine"}));
}

// Every scan through the same digests reads only what changed since the one before, and
// leaves them holding the files it met.
TEST_F(ScanFixture, ARescanReadsNoUnchangedSkillFolder) {
  write_file(home / ".claude/skills/a/SKILL.md", skill_md("a"));
  // Not a SKILL.md, but part of the skill folder and so part of its tree digest.
  write_file(home / ".claude/skills/a/notes/long.txt", testing_support::patterned(1 << 20));
  write_file(t / "p1/.agents/skills/b/SKILL.md", skill_md("b"));
  // Files written moments ago count as settled under this clock, which lets their digests be kept
  // for the next scan.
  digest::FileDigests digests(discovery_fixture::settled_clock());
  auto real_digests = [](const ScanOutput& out) {
    std::vector<std::optional<std::string>> d;
    for (const auto& i : out.items) d.push_back(i.real_digest);
    return d;
  };
  // The scan without kept digests is the yardstick: using them must not change a result.
  const auto plain = real_digests(scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults()));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(real_digests(scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults(), &digests)), plain);
  // Taken after the first scan has filled the digests. An equal count after the second scan means
  // that no file was read again.
  const auto first = digests.counts().files_read;
  // Three files: a/SKILL.md, a/notes/long.txt and b/SKILL.md.
  EXPECT_EQ(digests.size(), 3u);
  EXPECT_EQ(real_digests(scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults(), &digests)), plain);
  EXPECT_EQ(digests.counts().files_read, first);
  fs::remove_all(t / "p1/.agents");
  ASSERT_EQ(scan::scan(manifest::builtin_rules(), roots, Registry::with_defaults(), &digests).items.size(), 1u);
  // The entry for the removed b/SKILL.md is dropped by the scan that no longer meets it, leaving
  // the two files of a.
  EXPECT_EQ(digests.size(), 2u);
}

}  // namespace
