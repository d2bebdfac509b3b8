// What a session's archive or skill index of an inventory item may read: only what lies in a
// project item's project, nothing of a sensitive location but the item's own, and a tree of
// any depth without a crash or a descriptor per level.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "deep_tree.h"
#include "local_exec/fileops/archive.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/skill_index.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::ArchiveSource;
using local_exec::Sensitive;
using local_exec::SensitiveMode;
using testing_support::write_file;

const std::string kSkill = "---\nname: s\ndescription: d\n---\n";

struct ItemReads : ::testing::Test {
  testing_support::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "project";
  Sensitive guard = Sensitive::create(home, SensitiveMode::Deny);

  void SetUp() override {
    write_file(home / ".ssh/id_rsa", "BAIT-KEY");
    write_file(home / ".ssh/SKILL.md", kSkill);
    write_file(home / ".claude/skills/mine/SKILL.md", kSkill);
    write_file(home / ".agents/skills/private/SKILL.md", kSkill);
    write_file(project / ".claude/skills/own/SKILL.md", kSkill);
    fs::create_directories(project / ".claude/skills");
  }

  // The archive's outcome and the index's: "ok" or the code of the refusal.
  std::string outcome(const ArchiveSource& source) {
    auto pkg = archive::pack_dir(source, 1 << 20, guard);
    auto index = skill_index::build_index(source, skill_index::kMaxIndexBytes, guard);
    if (pkg) {
      EXPECT_EQ(pkg->find("BAIT-KEY"), std::string::npos);
    }
    return (pkg ? "ok" : pkg.error().code) + "/" + (index ? "ok" : index.error().code);
  }
};

TEST_F(ItemReads, OnlyWhatLiesInTheProjectAndOutsideOtherSensitiveLocations) {
  fs::create_directory_symlink(home / ".agents/skills/private", project / ".claude/skills/linked");
  fs::create_directory_symlink(home / ".ssh", project / ".claude/skills/keys");
  fs::create_directory_symlink(home / ".ssh", home / ".agents/skills/keys");
  fs::create_directories(project / ".claude/skills/hard");
  write_file(project / ".claude/skills/hard/SKILL.md", kSkill);
  ASSERT_EQ(::link((home / ".ssh/id_rsa").c_str(), (project / ".claude/skills/hard/key").c_str()), 0);
  fs::create_directories(project / ".claude/skills/mdlink");
  fs::create_symlink(home / ".ssh/SKILL.md", project / ".claude/skills/mdlink/SKILL.md");

  struct Case {
    const char* what;
    ArchiveSource source;
    std::string outcome;
  };
  const Case cases[] = {
      {"a project skill", {project / ".claude/skills/own", project}, "ok/ok"},
      {"a project skill linked to a user's own", {project / ".claude/skills/linked", project}, "path_denied/path_denied"},
      {"a project skill linked to ~/.ssh", {project / ".claude/skills/keys", project}, "path_denied/path_denied"},
      {"a user skill under ~/.claude, sensitive itself", {home / ".claude/skills/mine"}, "ok/ok"},
      {"a user skill that leads into ~/.ssh", {home / ".agents/skills/keys"}, "path_denied/path_denied"},
      // The index lists the file's name only; the archive would read it.
      {"a hard link to a sensitive file", {project / ".claude/skills/hard", project}, "path_denied/ok"},
      // The archive packs no link; the index would follow this one out of the project.
      {"a SKILL.md linked out of the project", {project / ".claude/skills/mdlink", project}, "ok/path_denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.source), c.outcome) << c.what;
}

TEST_F(ItemReads, ADeepTreeIsRefusedOrListedWithoutACrashAndWithFewDescriptors) {
  const fs::path deep = project / ".claude/skills/deep";
  write_file(deep / "SKILL.md", kSkill);
  testing_support::make_chain(deep, 3'000, "d", "leaf");
  const std::size_t before = testing_support::open_descriptors();
  auto pkg = archive::pack_dir({deep, project}, 1 << 20, guard);
  ASSERT_FALSE(pkg.has_value());
  EXPECT_EQ(pkg.error().code, "too_large");
  auto index = skill_index::build_index({deep, project}, skill_index::kMaxIndexBytes, guard);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  EXPECT_EQ(testing_support::open_descriptors(), before);
}

}  // namespace
