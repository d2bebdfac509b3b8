// Folder walks: what is listed, ignore files met on the way, private keys on disk, the
// bounded summary and its stop reasons, and directories that cannot be listed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "deep_tree.h"

#include "other_user.h"
#include "temp_dir.h"
#include "repo_layout.h"
#include "walk.h"

namespace zv_filter {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> listed(const fs::path& root, bool include_git, std::vector<std::string> excludes = {},
                                std::uint32_t version = 2) {
  auto paths = walk_versioned(root, include_git, excludes, version);
  EXPECT_TRUE(paths) << (paths ? "" : paths.error().message());
  return paths ? *paths : std::vector<std::string>{};
}

TEST(Walk, ListsIncludedFilesInByteOrder) {
  TempDir t;
  write_file(t / ".git/HEAD");
  write_file(t / "a.txt");
  write_file(t / "a/b.txt");
  write_file(t / "node_modules/x");
  write_file(t / "id.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  write_file(t / ".git/keys/id.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::create_directory_symlink(t / "a", t / "link");
  fs::create_directories(t / "empty");
  EXPECT_EQ(listed(t.path(), true), (std::vector<std::string>{".git/HEAD", ".git/keys/id.txt", "a.txt", "a/b.txt", "link"}));
  EXPECT_EQ(listed(t.path(), false), (std::vector<std::string>{"a.txt", "a/b.txt", "link"}));
}

// A folder that git would open as a repository is metadata whatever its name; files that only
// share a name with a repository's are not.
TEST(Walk, RepositoriesUnderOtherNamesAreMetadata) {
  TempDir t;
  write_file(t / "tools/HEAD", "ref: refs/heads/main\n");
  write_file(t / "tools/config");
  write_file(t / "tools/objects/info/packs");
  write_file(t / "tools/refs/heads/main");
  fs::create_directories(t / "wt/objects");
  fs::create_directories(t / "wt/refs");
  write_file(t / "wt/Head");
  write_file(t / "wt/hooks/pre-commit");
  write_file(t / "linked/HEAD");
  write_file(t / "linked/commondir", "../tools\n");
  write_file(t / "notes/HEAD");
  write_file(t / "notes/config");
  write_file(t / "notes/refs/todo");
  write_file(t / "a.txt");
  EXPECT_EQ(listed(t.path(), false),
            (std::vector<std::string>{"a.txt", "notes/HEAD", "notes/config", "notes/refs/todo"}));
  EXPECT_EQ(listed(t.path(), true),
            (std::vector<std::string>{"a.txt", "linked/HEAD", "linked/commondir", "notes/HEAD", "notes/config",
                                      "notes/refs/todo", "tools/HEAD", "tools/config", "tools/objects/info/packs",
                                      "tools/refs/heads/main", "wt/Head", "wt/hooks/pre-commit"}));
  auto summary = summarize(t.path(), false, {}, 2, ScanLimits{100, std::nullopt});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->file_count, 4u);

  // At the root the whole folder is one.
  TempDir bare;
  write_file(bare / "HEAD");
  write_file(bare / "objects/ab/cdef");
  write_file(bare / "refs/heads/main");
  write_file(bare / "README");
  EXPECT_EQ(listed(bare.path(), false), std::vector<std::string>{});
}

TEST(Walk, RepositoryFoldersFromNamesAlone) {
  const std::vector<std::pair<std::vector<std::string_view>, RepoFolders>> cases = {
      {{"t/HEAD", "t/objects/x", "t/refs/heads/main"}, {"t"}},
      {{"t/head", "t/Objects", "t/REFS"}, {"t"}},
      {{"HEAD", "objects", "refs/x", "src/a.c"}, {""}},
      {{"w/HEAD", "w/commondir"}, {"w"}},
      {{"a/b/HEAD", "a/b/objects/p", "a/b/refs", "a/HEAD"}, {"a/b"}},
      {{"t/HEAD", "t/objects/x", "u/refs/y"}, {}},
      {{"n/HEAD", "n/config", "n/refs/todo"}, {}},
      {{"x/objects/HEAD", "x/refs"}, {}},
  };
  for (const auto& [paths, want] : cases) EXPECT_EQ(repository_folders(paths), want) << paths.front();
  const RepoFolders repos = {"", "t"};
  const std::vector<std::pair<std::string_view, bool>> entries = {
      {"t/HEAD", true},   {"t/objects/ab/cd", true}, {"t/Refs/heads/x", true}, {"t/config", true},
      {"t/hooks/pre-commit", true}, {"t/commondir", true}, {"t/config.worktree", true}, {"t/README", false},
      {"t", false},       {"tools/HEAD", false},     {"HEAD", true},           {"refs/x", true},
      {"a.txt", false},   {"src/config", false},
  };
  for (const auto& [path, want] : entries) EXPECT_EQ(repository_entry(repos, path), want) << path;
  EXPECT_FALSE(repository_entry({}, "HEAD"));
}

TEST(Walk, IgnoreFilesAndExcludesLayer) {
  TempDir t;
  write_file(t / ".gitignore", "*.log\n/out/\n");
  write_file(t / "a/.gitignore", "!keep.log\n");
  write_file(t / "a/keep.log");
  write_file(t / "a/drop.log");
  write_file(t / "out/keep.log");
  write_file(t / "notes.md");
  write_file(t / ".zv-attachments/p.png");
  EXPECT_EQ(listed(t.path(), false),
            (std::vector<std::string>{".gitignore", ".zv-attachments/p.png", "a/.gitignore", "a/keep.log", "notes.md"}));
  EXPECT_EQ(listed(t.path(), false, {"*.md", "a/.gitignore"}, 3), (std::vector<std::string>{".gitignore", "a/keep.log"}));

  auto bad = walk_versioned(t.path(), false, std::vector<std::string>{"[x"}, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse .gitignore (): unclosed character class; missing ']'");
  write_file(t / "a/b/.gitignore", "ok\n[\n");
  bad = walk(t.path(), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse .gitignore (a/b): unclosed character class; missing ']'");
}

TEST(Walk, SummaryStopsAtTheLimitAndTheDeadline) {
  TempDir t;
  write_file(t / "a", "12");
  write_file(t / "b", "345");
  write_file(t / "c/d", "6");
  write_file(t / ".git/x", "zzzz");
  const std::vector<std::string> none;
  auto at = [&](std::uint64_t max, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    auto s = summarize(t.path(), false, none, 3, ScanLimits{max, deadline});
    EXPECT_TRUE(s);
    return s ? *s : ScanSummary{};
  };
  ScanSummary all = at(3);
  EXPECT_EQ(all.file_count, 3u);
  EXPECT_EQ(all.byte_count, 6u);
  EXPECT_EQ(all.stop_reason, StopReason::None);
  ScanSummary two = at(2);
  EXPECT_EQ(two.file_count, 2u);
  EXPECT_EQ(two.byte_count, 5u);
  EXPECT_EQ(two.stop_reason, StopReason::MaxFiles);
  ScanSummary late = at(10, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(late.file_count, 0u);
  EXPECT_EQ(late.stop_reason, StopReason::Deadline);

  auto missing = summarize(t / "nope", false, none, 3, ScanLimits{10, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read directory (" + (t / "nope").string() + "): No such file or directory");
}

TEST(Walk, UnreadableSubdirectoryIsCountedBySummaryAndFailsTheWalk) {
  TempDir t;
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  write_file(t / "a.txt");
  write_file(t / "locked/secret.txt");
  fs::permissions(t / "locked", fs::perms::none);
  const std::string out = testing_support::as_other_user([&] {
    auto s = summarize(t.path(), false, std::vector<std::string>{}, 3, ScanLimits{10, std::nullopt});
    auto w = walk(t.path(), false);
    return (s ? std::to_string(s->file_count) + " " + std::to_string(s->unreadable_dirs) : s.error().message()) +
           " | " + (w ? std::string("listed") : w.error().message());
  });
  EXPECT_EQ(out, "1 1 | failed to read directory (" + (t / "locked").string() + "): Permission denied");
}

// A tree far deeper than a path can name is walked in a bounded number of descriptors: the
// deepest file is listed and counted, an ignore file in a folder whose ancestors' descriptors
// were given up applies below it, and the entries met on the way back up are still found.
TEST(Walk, AFolderTreeDeeperThanAnyPathIsWalkedInFewDescriptors) {
  TempDir t;
  constexpr std::size_t kLevels = 19'000;
  testing_support::make_chain(t.path(), kLevels, "a", "f.txt");
  std::string mid;
  for (int i = 0; i < 40; ++i) mid += "a/";
  write_file(t / (mid + "s/.gitignore"), "*.log\n");
  write_file(t / (mid + "s/x.log"));
  write_file(t / "a/b.txt");
  write_file(t / "z.txt");
  std::string deep;
  for (std::size_t i = 0; i < kLevels; ++i) deep += "a/";
  std::vector<std::string> expected{mid + "s/.gitignore", deep + "f.txt", "a/b.txt", "z.txt"};
  std::sort(expected.begin(), expected.end());

  struct ::rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct ::rlimit low = old;
  low.rlim_cur = testing_support::open_descriptors() + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto paths = walk(t.path(), false);
  auto s = summarize(t.path(), false, std::vector<std::string>{}, 3, ScanLimits{10, std::nullopt});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(paths) << paths.error().message().substr(0, 200);
  EXPECT_EQ(*paths, expected);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file_count, 4u);
  EXPECT_EQ(s->unreadable_dirs, 0u);
  EXPECT_EQ(s->stop_reason, StopReason::None);
  testing_support::remove_tree(t / "a");  // at once: a path-based removal of it is slow
}

}  // namespace
}  // namespace zv_filter
