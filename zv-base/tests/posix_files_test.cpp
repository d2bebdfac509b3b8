// Opening files a session may have written and walking deep trees: what is refused, what the
// bounds cost, and how many descriptors a deep walk holds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "deep_tree.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(RegularFile, OpensOnlyWhatTheDescriptorShowsToBeARegularFile) {
  TempDir tmp;
  write_file(tmp / "plain", "hello");
  fs::create_symlink(tmp / "plain", tmp / "link");
  fs::create_symlink("/dev/zero", tmp / "zero");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir");

  auto plain = posix::read_regular(tmp / "plain", 64);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "hello");
  // A FIFO with no writer would block a plain open for good; these return at once.
  for (const char* name : {"link", "zero", "fifo", "dir"}) {
    auto r = posix::open_regular(tmp / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(posix::is_not_regular(r.error())) << name << ": " << r.error().message();
  }
  auto missing = posix::open_regular(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(RegularFile, ReadsNoMoreThanItsBound) {
  TempDir tmp;
  write_file(tmp / "four", "abcd");
  EXPECT_EQ(posix::read_regular(tmp / "four", 4).value_or("?"), "abcd");
  auto over = posix::read_regular(tmp / "four", 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), posix::too_large());

  // A sparse file of 1 GiB is refused by its size, before a byte of it is read.
  testing_support::write_sparse(tmp / "huge", std::uint64_t{1} << 30);
  const auto start = std::chrono::steady_clock::now();
  auto huge = posix::read_regular(tmp / "huge", 1 << 20);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), posix::too_large());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  auto opened = posix::open_regular(tmp / "huge");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(posix::read_prefix(*opened, 10).value_or("?"), std::string(10, '\0'));
}

std::set<std::string> walked(const fs::path& root) {
  std::set<std::string> out;
  posix::TreeWalk walk(posix::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  while (auto e = walk.next()) {
    if (!*e) break;
    const char kind = (*e)->kind == posix::TreeWalk::Kind::Dir    ? 'd'
                      : (*e)->kind == posix::TreeWalk::Kind::File ? 'f'
                      : (*e)->kind == posix::TreeWalk::Kind::Link ? 'l'
                                                                  : 'o';
    out.insert(std::string(1, kind) + " " + std::string((*e)->rel));
    if ((*e)->name == "pruned") walk.prune();
  }
  return out;
}

TEST(TreeWalk, ListsEveryEntryOnceWithoutFollowingLinks) {
  TempDir tmp;
  write_file(tmp / "a/b/c.txt");
  write_file(tmp / "a/pruned/hidden.txt");
  write_file(tmp / "top.txt");
  fs::create_symlink(tmp / "a", tmp / "loop");
  ASSERT_EQ(::mkfifo((tmp / "a/fifo").c_str(), 0600), 0);
  EXPECT_EQ(walked(tmp.path()), (std::set<std::string>{"d a", "d a/b", "f a/b/c.txt", "d a/pruned", "o a/fifo",
                                                        "l loop", "f top.txt"}));
}

// In name order each folder's entries come sorted, the first one marked and the whole listing
// at hand; a folder's rest can be passed over, the folder just met included.
TEST(TreeWalk, NameOrderGivesEachFolderSortedAndItsRestCanBeSkipped) {
  TempDir tmp;
  for (const char* f : {"b/z", "b/a", "b/m/x", "c/y", "a", "d"}) write_file(tmp / f);
  posix::TreeWalk walk(posix::UniqueFd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                       posix::TreeWalk::Order::Name);
  std::string seen;
  while (auto e = walk.next()) {
    ASSERT_TRUE(e.has_value());
    if (!*e) break;
    const posix::TreeWalk::Entry& entry = **e;
    if (entry.first) {
      seen += "[";
      for (const auto& [name, kind] : walk.listing()) seen += name;
      seen += "]";
    }
    seen += std::string(entry.rel) + " ";
    if (entry.rel == "b/m") walk.skip_folder();
  }
  EXPECT_EQ(seen, "[abcd]a b [amz]b/a b/m c [y]c/y d ");
}

TEST(TreeWalk, WalksATreeDeeperThanAnyPathWithABoundedNumberOfDescriptors) {
  TempDir tmp;
  constexpr std::size_t kLevels = 5'000;
  testing_support::make_chain(tmp.path(), kLevels, "d", "leaf");
  // Beside the chain, a second branch at the top that the walk reaches only after climbing back.
  write_file(tmp / "z/after.txt");
  const std::size_t before = testing_support::open_descriptors();
  posix::TreeWalk walk(posix::UniqueFd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  std::size_t most_held = 0, dirs = 0, most_open = 0;
  bool leaf = false, after = false;
  while (auto e = walk.next()) {
    ASSERT_TRUE(e.has_value());
    if (!*e) break;
    most_held = std::max(most_held, walk.held());
    if ((*e)->depth % 1000 == 0) most_open = std::max(most_open, testing_support::open_descriptors());
    if ((*e)->kind == posix::TreeWalk::Kind::Dir) ++dirs;
    if ((*e)->name == "leaf") {
      leaf = true;
      EXPECT_EQ((*e)->depth, kLevels);
      EXPECT_EQ((*e)->rel.size(), 2 * kLevels + 4);
      // The folder that holds it is open: the entry can be opened from it.
      EXPECT_TRUE(posix::open_regular_at((*e)->dir, "leaf").has_value());
    }
    if ((*e)->rel == "z/after.txt") after = true;
  }
  EXPECT_TRUE(leaf);
  EXPECT_TRUE(after);
  EXPECT_EQ(dirs, kLevels + 1);
  EXPECT_LE(most_held, posix::TreeWalk::kHeld + 1);
  EXPECT_LE(most_open, before + posix::TreeWalk::kHeld + 2);
}

// A folder moved away while the walk is below it, where the walk no longer holds its parent
// open: the way back up leads elsewhere, so the walk ends with way_lost() instead of going on
// as if it had seen the whole tree.
TEST(TreeWalk, AFolderMovedFromAboveTheHeldOnesEndsTheWalkAsLost) {
  TempDir tmp;
  constexpr std::size_t kLevels = 3 * posix::TreeWalk::kHeld;
  testing_support::make_chain(tmp.path(), kLevels, "d", "leaf");
  write_file(tmp / "z/after.txt");
  posix::TreeWalk walk(posix::UniqueFd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                       posix::TreeWalk::Order::Name);  // "z" after the chain
  std::string moved = (tmp / "d").string();
  for (int i = 0; i < 4; ++i) moved += "/d";
  std::optional<std::error_code> ended;
  bool after = false;
  for (;;) {
    auto e = walk.next();
    if (!e) {
      ended = e.error();
      break;
    }
    if (!*e) break;
    if ((*e)->name == "leaf") fs::rename(moved, tmp / "moved");
    if ((*e)->rel == "z/after.txt") after = true;
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(posix::is_way_lost(*ended)) << ended->message();
  EXPECT_FALSE(after);
  EXPECT_EQ(walk.next(), std::nullopt);
  testing_support::remove_tree(tmp / "moved");
}


// Between the listing of a folder and the walk's entry into one of its folders, that folder is
// swapped for a link or for another folder: the walk refuses it, names why, and goes on with
// the rest, never listing what is now at that name.
TEST(TreeWalk, AFolderSwappedBetweenItsListingAndItsEntryIsRefused) {
  struct Swap {
    const char* name;
    void (*swap)(const fs::path& folder, const fs::path& outside);
    std::errc refused;
  };
  const Swap swaps[] = {
      {"a link to a folder outside",
       [](const fs::path& folder, const fs::path& outside) {
         fs::rename(folder, outside / "was");
         fs::create_directory_symlink(outside, folder);
       },
       std::errc::not_a_directory},
      // The link leads to the very folder that was listed: only its being a link refuses it.
      {"a link to the listed folder moved aside",
       [](const fs::path& folder, const fs::path&) {
         fs::rename(folder, folder.string() + ".aside");
         fs::create_directory_symlink(folder.string() + ".aside", folder);
       },
       std::errc::not_a_directory},
      {"another folder moved in",
       [](const fs::path& folder, const fs::path& outside) {
         fs::rename(folder, outside / "was");
         fs::rename(outside / "other", folder);
       },
       std::errc::no_such_file_or_directory},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.name);
    TempDir tree;
    TempDir outside;
    write_file(tree / "a/inside.txt");
    write_file(tree / "b/after.txt");
    write_file(outside / "secret.txt");
    write_file(outside / "other/secret.txt");
    posix::TreeWalk walk(posix::UniqueFd(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                         posix::TreeWalk::Order::Name);
    std::vector<std::string> seen;
    std::vector<std::error_code> refusals;
    for (;;) {
      auto e = walk.next();
      if (!e) {
        refusals.push_back(e.error());
        continue;
      }
      if (!*e) break;
      seen.emplace_back((*e)->rel);
      if ((*e)->rel == "a") s.swap(tree / "a", outside.path());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/after.txt"}));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], s.refused) << refusals[0].message();
    EXPECT_FALSE(posix::is_way_lost(refusals[0]));
  }
}

}  // namespace
