// The guards of writes into a synced folder: refused targets, parents made one level at a
// time, writes through held directory handles, and the local state of a path.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "sync_engine/leftover_temps.h"
#include "sync_engine/local_sha.h"
#include "sync_engine/mode_value.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/replace.h"
#include "sync_engine/safe_target.h"
#include "temp_dir.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
using E = TargetError;

TEST(SyncTargets, SafeTargetRefusals) {
  TempDir t;
  write_file(t / "dir/file.txt");
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "inside-link");
  fs::create_symlink(t / "dir/file.txt", t / "dir/file-link");
  const std::vector<std::pair<std::string, std::optional<E>>> cases = {
      {"inside-link/x", E::SymbolicLink},
      {"dir/file-link", E::SymbolicLink},
      {".git/config", E::OutsideFolder},
      {"a/.GIT/x", E::OutsideFolder},
      {"a/.git. ./x", E::OutsideFolder},
      {"git~1/x", E::OutsideFolder},
      {"GIT~1", E::OutsideFolder},
      {".hg/hgrc", E::OutsideFolder},
      {"a/.SVN. /entries", E::OutsideFolder},
      {"dir/file.txt/y", E::NotADirectory},
      {"", E::InvalidPath},
      {"/abs", E::InvalidPath},
      {"a/../b", E::InvalidPath},
      {"a\\b", E::InvalidPath},
      {"dir/", E::InvalidPath},
      {std::string(513, 'a'), E::InvalidPath},
      {"dir/file.txt", std::nullopt},
      {"dir/new/deeper/x", std::nullopt},
      {"missing/x", std::nullopt},
      {".gitignore", std::nullopt},
      {".hgignore", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    auto got = safe_target(t.path(), path);
    if (want) {
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error(), *want) << path;
    } else {
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(*got, t.path() / path);
    }
  }
  EXPECT_EQ(safe_target(t / "no-root", "a/b"), t / "no-root" / "a/b");
}

// A pushed file is opened beneath the held folder: what safe_target refuses is refused, and a
// FIFO, a folder or a missing name is an error of this computer's side, never a read.
TEST(SyncTargets, SourcesOpenBeneathTheHeldFolderOnly) {
  TempDir t;
  TempDir outside;
  write_file(t / "dir/file.txt", "inside");
  write_file(outside / "secret", "outside");
  fs::create_directory_symlink(t / "dir", t / "inside-link");
  fs::create_directory_symlink(outside.path(), t / "out-link");
  fs::create_symlink(t / "dir/file.txt", t / "dir/file-link");
  ASSERT_EQ(::mkfifo((t / "dir/fifo").c_str(), 0600), 0);
  const UniqueFd root = target_detail::open_root(t.path());
  struct Case {
    std::string path;
    std::optional<E> refused;  // nullopt: opened
  };
  const std::vector<Case> cases = {
      {"dir/file.txt", std::nullopt},
      {"inside-link/file.txt", E::SymbolicLink},
      {"out-link/secret", E::SymbolicLink},
      {"dir/file-link", E::SymbolicLink},
      {"dir/file.txt/y", E::NotADirectory},
      {".git/config", E::OutsideFolder},
      {"a/../b", E::InvalidPath},
      {"dir/fifo", E::Io},
      {"dir", E::Io},
      {"missing/x", E::Io},
  };
  for (const Case& c : cases) {
    std::error_code io;
    auto got = open_source(root, c.path, io);
    if (!c.refused) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_TRUE(S_ISREG(got->st.st_mode));
      char buf[16];
      EXPECT_EQ(::pread(got->fd.get(), buf, sizeof buf, 0), 6) << c.path;
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), *c.refused) << c.path;
    if (*c.refused == E::Io) EXPECT_TRUE(io) << c.path;
  }
  std::error_code io;
  EXPECT_EQ(open_source(root, "dir/fifo", io).error(), E::Io);
  EXPECT_TRUE(posix::is_not_regular(io));
  EXPECT_EQ(open_source(root, "missing/x", io).error(), E::Io);
  EXPECT_EQ(io, std::errc::no_such_file_or_directory);

  // The folder held, not its name: a folder put in its place later is not read from.
  fs::rename(t.path(), t.path().string() + "-moved");
  fs::create_directories(t.path());
  write_file(t / "dir/file.txt", "swapped in");
  auto held = open_source(root, "dir/file.txt", io);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->st.st_size, 6);
  fs::remove_all(t.path());
  fs::rename(t.path().string() + "-moved", t.path());
}

TEST(SyncTargets, EnsureParentMakesOneLevelAtATimeAndStopsAtAFile) {
  TempDir t;
  ::umask(022);
  ASSERT_TRUE(ensure_parent(t.path(), "a/b/c/file"));
  EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
  EXPECT_FALSE(fs::exists(t / "a/b/c/file"));
  EXPECT_EQ(fs::status(t / "a/b").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  write_file(t / "plain");
  EXPECT_EQ(ensure_parent(t.path(), "plain/x/y").error(), E::NotADirectory);
  fs::create_directory_symlink(t / "a", t / "via");
  EXPECT_EQ(ensure_parent(t.path(), "via/new/f").error(), E::SymbolicLink);
  EXPECT_FALSE(fs::exists(t / "a/new"));
  EXPECT_EQ(ensure_parent(t.path(), "x/.Git/f").error(), E::OutsideFolder);
  EXPECT_EQ(ensure_parent(t.path(), "../escape/f").error(), E::OutsideFolder);
  EXPECT_FALSE(fs::exists(t.path().parent_path() / "escape"));
}

TEST(SyncTargets, WritesGoThroughTheHeldDirectory) {
  TempDir t;
  TempDir outside;
  auto dir = TargetDir::open(t.path(), "a/b/f.txt");
  ASSERT_TRUE(dir);
  auto temp = dir->create_temp();
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->name().starts_with(".zv-sync-tmp-"));
  EXPECT_EQ(temp->name().size(), 13u + 32u);
  ASSERT_TRUE(temp->write_all("content"));
  // Something in the folder swaps the directory for a link to elsewhere after the check.
  fs::rename(t / "a/b", t / "a/moved");
  fs::create_directory_symlink(outside.path(), t / "a/b");
  ASSERT_TRUE(put_in_place(*dir, *temp, std::nullopt, nullptr));
  EXPECT_EQ(read_file(t / "a/moved/f.txt"), "content");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  auto dropped = dir->create_temp();
  ASSERT_TRUE(dropped);
  const std::string name = dropped->name();
  { TempFile gone = std::move(*dropped); }
  EXPECT_FALSE(fs::exists(t / "a/moved" / name));

  EXPECT_EQ(TargetDir::open(t.path(), "a/b/x").error(), E::SymbolicLink);
  EXPECT_EQ(TargetDir::open(t.path(), "a/moved/f.txt/x").error(), E::NotADirectory);
  EXPECT_EQ(TargetDir::open(t.path(), ".git/HEAD").error(), E::OutsideFolder);
}

// Git opens a folder holding HEAD beside objects and refs (or beside commondir) as a
// repository whatever its name; no write may complete one or land inside one.
TEST(SyncTargets, NoWriteMakesOrEntersARepositoryUnderAnotherName) {
  struct Case {
    std::vector<std::string> there;  // entries of tools/ beforehand ("/" at the end: a directory)
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"objects/", "refs/"}, "tools/HEAD", true},
      {{"objects/", "refs/"}, "tools/head", true},  // what a case-insensitive disk makes of it
      {{"HEAD", "refs/"}, "tools/objects/pack/p1", true},
      {{"HEAD", "objects/"}, "tools/refs/heads/main", true},
      {{"HEAD", "objects/", "refs/"}, "tools/config", true},
      {{"HEAD", "objects/", "refs/"}, "tools/hooks/pre-commit", true},
      {{"HEAD", "objects/", "refs/"}, "tools/README", true},
      {{"HEAD"}, "tools/commondir", true},
      {{"commondir"}, "tools/HEAD", true},
      {{"objects", "refs"}, "tools/HEAD", true},  // plain files under those names count too
      {{"HEAD", "objects/", "refs/"}, "tools/sub/deep/file", true},
      {{"HEAD"}, "tools/config", false},
      {{"HEAD", "refs/"}, "tools/config", false},
      {{"objects/", "refs/"}, "tools/config", false},
      {{"HEAD", "objects/"}, "tools/objects/x", false},
      {{}, "tools/HEAD", false},
      {{"HEAD", "objects/", "refs/"}, "elsewhere/HEAD", false},
  };
  for (const Case& c : cases) {
    TempDir t;
    fs::create_directories(t / "tools");
    for (const std::string& e : c.there) {
      if (e.ends_with('/')) {
        fs::create_directories(t / "tools" / e);
      } else {
        write_file(t / "tools" / e, "ref: refs/heads/main\n");
      }
    }
    const std::string what = c.path + " beside " + std::to_string(c.there.size()) + " entries";
    EXPECT_EQ(!safe_target(t.path(), c.path), c.refused) << what;
    auto dir = TargetDir::open(t.path(), c.path);
    EXPECT_EQ(!dir, c.refused) << what;
    if (c.refused) {
      EXPECT_EQ(safe_target(t.path(), c.path).error(), E::OutsideFolder) << what;
      EXPECT_EQ(local_sha(t.path(), c.path).error(), E::OutsideFolder) << what;
      std::error_code io;
      EXPECT_EQ(open_source(target_detail::open_root(t.path()), c.path, io).error(), E::OutsideFolder) << what;
    }
  }

  // A repository at the folder root refuses everything; making directories into one refuses
  // before anything is made.
  TempDir t;
  fs::create_directories(t / "objects");
  write_file(t / "HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(ensure_parent(t.path(), "refs/heads/main").error(), E::OutsideFolder);
  EXPECT_FALSE(fs::exists(t / "refs"));
  EXPECT_EQ(TargetDir::open(t.path(), "refs/heads/main").error(), E::OutsideFolder);
  EXPECT_FALSE(fs::exists(t / "refs"));
  ASSERT_TRUE(ensure_parent(t.path(), "src/a.c"));
  fs::create_directories(t / "refs");
  EXPECT_EQ(safe_target(t.path(), "src/a.c").error(), E::OutsideFolder);
  EXPECT_EQ(ensure_parent(t.path(), "src/b/c.c").error(), E::OutsideFolder);
}

TEST(SyncTargets, ReceivedFilesLoseWhatTheUmaskTakes) {
  ::umask(022);  // before the first read: the mask is read once per process
  ASSERT_EQ(process_umask(), 022u);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0777, 0755}, {0666, 0644}, {0755, 0755}, {0644, 0644}, {0600, 0600}, {0700, 0700}, {0111, 0111}, {07777, 0755},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(landed_mode(mode), want) << std::oct << mode;
}

TEST(SyncTargets, LocalShaOfAPath) {
  TempDir t;
  write_file(t / "d/f", "abc");
  fs::create_symlink(t / "d/f", t / "l");
  EXPECT_EQ(local_sha(t.path(), "d/f").value(), sha256_hex("abc"));
  EXPECT_EQ(local_sha(t.path(), "d").value(), "dir");
  EXPECT_EQ(local_sha(t.path(), "nope").value(), std::nullopt);
  EXPECT_EQ(local_sha(t.path(), "l").error(), E::SymbolicLink);
  EXPECT_EQ(local_sha(t.path(), "d/f/x").error(), E::NotADirectory);
}

// Only our own leftovers go: regular files under exactly the names we make, reached without
// following a link; a link, a folder or a near name stays, and so does what a link points to.
TEST(SyncTargets, LeftoverTemporariesAreRemovedAndNothingElse) {
  TempDir t;
  TempDir outside;
  const std::string id(32, 'a');
  const std::string ours = ".zv-sync-tmp-" + id;
  write_file(t / ours, "partial");
  write_file(t / "d" / ours, "partial");
  write_file(outside / "precious", "keep");
  fs::create_directories(t / "e");
  fs::create_symlink(outside / "precious", t / "e" / ours);
  fs::create_directories(t / "f" / ours);
  fs::create_directory_symlink(outside.path(), t / "via");
  write_file(outside / ours, "not in the folder");
  const std::vector<std::string> near = {".zv-sync-tmp-" + std::string(32, 'A'), ".zv-sync-tmp-" + std::string(31, 'a'),
                                         ours + ".txt", ".zv-sync-tmp-" + std::string(33, 'a'), "x" + ours,
                                         ".zv-sync-tmp-park-" + id};  // a parked version of the user's
  for (const auto& n : near) write_file(t / n, "user");
  std::vector<std::string> paths = {ours, "d/" + ours, "e/" + ours, "f/" + ours, "via/" + ours, "../" + ours};
  paths.insert(paths.end(), near.begin(), near.end());
  EXPECT_EQ(remove_leftover_temps(t.path(), paths), 2u);
  EXPECT_FALSE(fs::exists(t / ours));
  EXPECT_FALSE(fs::exists(t / "d" / ours));
  EXPECT_TRUE(fs::is_symlink(t / "e" / ours));
  EXPECT_EQ(read_file(outside / "precious"), "keep");
  EXPECT_TRUE(fs::is_directory(t / "f" / ours));
  EXPECT_EQ(read_file(outside / ours), "not in the folder");
  for (const auto& n : near) EXPECT_EQ(read_file(t / n), "user") << n;
}

}  // namespace
}  // namespace sync_engine
