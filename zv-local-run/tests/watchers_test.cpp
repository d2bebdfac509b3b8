// Several folders on one inotify watcher: a tree with folders made in it later, a folder
// watched alone, and folders that cannot be watched left out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "deep_tree.h"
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

// A tree the watch cannot wholly cover (deeper than a path can name) is named unwatched, and
// looking it over sees every kind of change without reading a file.
TEST(Watchers, FoldersNotWhollyWatchedAreNamedAndLookedOver) {
  testing_support::TempDir tmp;
  const fs::path deep = tmp.path() / "deep";
  const fs::path fine = tmp.path() / "fine";
  fs::create_directories(deep);
  fs::create_directories(fine);
  testing_support::make_chain(deep, 24, std::string(200, 'd'), "leaf");
  auto [tx, rx] = rt::channel<std::string>();
  auto w = sync_live::start_watchers({{deep, true}, {fine, true}}, std::move(tx));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->unwatched(), std::vector<fs::path>{deep});
  w.reset();

  std::ofstream(fine / "a") << "x";
  fs::create_directories(fine / "sub");
  const std::vector<fs::path> folders{fine, deep};
  std::uint64_t seen = sync_live::look_over(folders);
  EXPECT_EQ(sync_live::look_over(folders), seen) << "unchanged";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"made", [&] { std::ofstream(fine / "sub" / "b") << "x"; }},
      {"written", [&] { std::ofstream(fine / "a", std::ios::app) << "more"; }},
      {"renamed", [&] { fs::rename(fine / "sub" / "b", fine / "sub" / "c"); }},
      {"removed", [&] { fs::remove(fine / "sub" / "c"); }},
      {"folder made", [&] { fs::create_directories(fine / "sub" / "d"); }},
  };
  for (const Case& c : cases) {
    c.change();
    const std::uint64_t now = sync_live::look_over(folders);
    EXPECT_NE(now, seen) << c.name;
    seen = now;
  }
  testing_support::remove_tree(deep);
  EXPECT_NE(sync_live::look_over(folders), seen) << "a folder gone";
}

}  // namespace
