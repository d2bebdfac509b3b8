// Several folders on one inotify watcher: a tree with folders made in it later, a folder
// watched alone, and folders that cannot be watched left out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "eventually.h"
#include "rt/runtime.h"
#include "sync_live/watcher.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;

struct Seen {
  rt::Receiver<std::string> rx;
  std::vector<std::string> paths;
  bool has(const fs::path& p) {
    while (auto v = rx.try_pop()) paths.push_back(*v);
    return std::find(paths.begin(), paths.end(), p.string()) != paths.end();
  }
};

TEST(Watchers, TreesFoldersAloneAndMissingFolders) {
  testing_support::TempDir tmp;
  const fs::path tree = tmp.path() / "tree";
  const fs::path alone = tmp.path() / "alone";
  fs::create_directories(tree / "a");
  fs::create_directories(alone / "sub");
  auto [tx, rx] = rt::channel<std::string>();
  auto w = sync_live::start_watchers({{tmp.path() / "missing", true}, {tree, true}, {alone, false}}, std::move(tx));
  ASSERT_TRUE(w);
  Seen seen{std::move(rx), {}};

  std::ofstream(tree / "a" / "f") << "x";
  ASSERT_TRUE(eventually([&] { return seen.has(tree / "a" / "f"); }));
  // A folder made later in a tree is watched with it.
  fs::create_directories(tree / "new");
  ASSERT_TRUE(eventually([&] { return seen.has(tree / "new"); }));
  std::ofstream(tree / "new" / "g") << "x";
  ASSERT_TRUE(eventually([&] { return seen.has(tree / "new" / "g"); }));

  // A folder watched alone reports its own entries only.
  std::ofstream(alone / "sub" / "deep") << "x";
  std::ofstream(alone / "top") << "x";
  ASSERT_TRUE(eventually([&] { return seen.has(alone / "top"); }));
  EXPECT_FALSE(seen.has(alone / "sub" / "deep"));
  w.reset();
}

// A folder that does not exist at the start is watched from the folder above it: each skill
// made in it later is seen, not only the first, and it is watched again after a removal.
TEST(Watchers, AFolderThatAppearsLaterIsWatchedWithWhatItHolds) {
  testing_support::TempDir tmp;
  const fs::path project = tmp.path() / "p";
  const fs::path skills = project / ".claude/skills";
  fs::create_directories(project);
  auto [tx, rx] = rt::channel<std::string>();
  auto w = sync_live::start_watchers({{skills, true}, {project, false}}, std::move(tx));
  ASSERT_TRUE(w);
  Seen seen{std::move(rx), {}};

  fs::create_directories(skills / "a");
  std::ofstream(skills / "a/SKILL.md") << "x";
  ASSERT_TRUE(eventually([&] { return seen.has(skills) || seen.has(skills / "a/SKILL.md"); }));
  for (const char* name : {"b", "c"}) {
    fs::create_directories(skills / name);
    std::ofstream(skills / name / "SKILL.md") << "x";
    ASSERT_TRUE(eventually([&] { return seen.has(skills / name / "SKILL.md"); })) << name;
  }
  // The folders on the way are watched silently: nothing below the project but the skills.
  std::ofstream(project / ".claude/settings.json") << "{}";
  fs::remove_all(skills);
  fs::create_directories(skills / "d");
  std::ofstream(skills / "d/SKILL.md") << "x";
  ASSERT_TRUE(eventually([&] { return seen.has(skills / "d/SKILL.md") || seen.has(skills / "d"); }));
  std::ofstream(skills / "d/more.md") << "x";
  ASSERT_TRUE(eventually([&] { return seen.has(skills / "d/more.md"); }));
  EXPECT_FALSE(seen.has(project / ".claude/settings.json"));
  w.reset();
}

}  // namespace
