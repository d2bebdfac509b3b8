// Replacing, deleting and moving a file of a synced folder while an editor saves it between the
// last check and the swap: whatever the editor saved stays, at the name or beside it, with the
// exchange and on a file system without it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "editor_save.h"
#include "fake_runner.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/local_sha.h"
#include "sync_engine/replace.h"
#include "temp_dir.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

// How the file system renames: with the exchange, without it, and without no-replace renames too.
enum class Fs { Exchange, NoExchange, Neither };

std::string fs_name(Fs f) { return f == Fs::Exchange ? "Exchange" : f == Fs::NoExchange ? "NoExchange" : "Neither"; }

void editor_save(int dir, const std::string& name, const std::string& content) {
  ASSERT_TRUE(testing_support::editor_save_at(dir, name, content));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

KeepName copies() {
  return [](std::uint32_t n) { return std::optional<std::string>("f（本地冲突副本 " + std::to_string(n) + "）.txt"); };
}

class Replace : public ::testing::TestWithParam<Fs> {
 protected:
  Replace() {
    hooks_.no_exchange = GetParam() != Fs::Exchange;
    hooks_.no_noreplace = GetParam() == Fs::Neither;
    set_replace_hooks(&hooks_);
  }
  ~Replace() override { set_replace_hooks(nullptr); }

  // A received version, ready to land at d/f.txt.
  std::pair<TargetDir, TempFile> incoming(const std::string& content) {
    auto dir = TargetDir::open(t_.path(), "d/f.txt");
    EXPECT_TRUE(dir);
    auto temp = dir->create_temp();
    EXPECT_TRUE(temp);
    EXPECT_TRUE(temp->write_all(content));
    return {std::move(*dir), std::move(*temp)};
  }
  void save_before_swap(const std::string& content) {
    hooks_.before = [content](int dir, const std::string& name) { editor_save(dir, name, content); };
  }

  TempDir t_;
  ReplaceHooks hooks_;
};

// Sets the file's times an hour back: its digest then comes with a stamp.
void settle(const fs::path& file) {
  struct ::timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_P(Replace, ACheckedFileIsReplacedAndAnEditorsSaveKept) {
  struct Case {
    const char* name;
    std::optional<std::string> save;  // what the editor saves between the check and the swap
    std::vector<std::string> after;
    std::string at_name;
    std::string in_copy;
    bool stamped = false;  // the check's digest comes with the file's stamp
    bool in_place = false;  // the save writes into the file, of the same size
  };
  const std::vector<Case> cases = {
      {"untouched", std::nullopt, {"f.txt"}, "cloud", ""},
      {"saved", "mine, saved late", {"f.txt", "f（本地冲突副本 1）.txt"}, "cloud", "mine, saved late"},
      {"saved unchanged", "old", {"f.txt"}, "cloud", ""},  // the same bytes are the checked version
      {"untouched, stamped", std::nullopt, {"f.txt"}, "cloud", "", true},
      {"saved, stamped", "mine, saved late", {"f.txt", "f（本地冲突副本 1）.txt"}, "cloud", "mine, saved late", true},
      {"written in place, stamped", "new", {"f.txt", "f（本地冲突副本 1）.txt"}, "cloud", "new", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_ / "d");
    write_file(t_ / "d/f.txt", "old");
    std::optional<FileStamp> stamp;
    if (c.stamped) {
      ASSERT_NO_FATAL_FAILURE(settle(t_ / "d/f.txt"));
      auto hashed = hash_file(t_ / "d/f.txt");
      ASSERT_TRUE(hashed && hashed->stamp);
      stamp = hashed->stamp;
    }
    hooks_.before = nullptr;
    if (c.save && !c.in_place) save_before_swap(*c.save);
    if (c.save && c.in_place) {
      hooks_.before = [content = *c.save](int dir, const std::string& name) {
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        ::close(fd);
      };
    }
    {
      auto [dir, temp] = incoming("cloud");
      auto placed = put_in_place(dir, temp, sha256_of("old"), copies(), {}, stamp ? &*stamp : nullptr);
      ASSERT_TRUE(placed) << placed.error().message();
      EXPECT_TRUE(placed->placed);
      EXPECT_EQ(placed->kept.has_value(), !c.in_copy.empty());
    }
    EXPECT_EQ(names_in(t_ / "d"), c.after);
    EXPECT_EQ(read_file(t_ / "d/f.txt"), c.at_name);
    if (!c.in_copy.empty()) {
      EXPECT_EQ(read_file(t_ / "d" / c.after[1]), c.in_copy);
    }
  }
}

// A stamp stands for the bytes only while every part of it holds; a file written moments ago
// gets none, as a write within its clock's step would leave its time as it was.
TEST(FileStamps, StandForTheBytesOnlyWhileEveryPartHolds) {
  struct ::stat st{};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = 7;
  st.st_ino = 42;
  st.st_size = 100;
  st.st_mtim = {1'000'000, 5};
  st.st_ctim = {1'000'001, 6};
  EXPECT_FALSE(FileStamp::of(st, {1'000'002, 0})) << "written two seconds before the read";
  auto stamp = FileStamp::of(st, {1'000'010, 0});
  ASSERT_TRUE(stamp);
  struct Case {
    const char* name;
    void (*change)(struct ::stat&);
    bool holds;
    bool holds_renamed;
  };
  const Case cases[] = {
      {"unchanged", [](struct ::stat&) {}, true, true},
      {"another file", [](struct ::stat& s) { s.st_ino = 43; }, false, false},
      {"another device", [](struct ::stat& s) { s.st_dev = 8; }, false, false},
      {"grown", [](struct ::stat& s) { s.st_size = 101; }, false, false},
      {"written", [](struct ::stat& s) { s.st_mtim.tv_nsec = 6; }, false, false},
      {"status changed", [](struct ::stat& s) { s.st_ctim.tv_sec += 9; }, false, true},
      {"not a file now", [](struct ::stat& s) { s.st_mode = S_IFIFO | 0644; }, false, false},
  };
  for (const Case& c : cases) {
    struct ::stat now = st;
    c.change(now);
    EXPECT_EQ(stamp->holds(now), c.holds) << c.name;
    EXPECT_EQ(stamp->holds(now, true), c.holds_renamed) << c.name;
  }
}

// A known digest spares the read of a file whose descriptor shows its stamp, and only then.
TEST(FileStamps, AKnownDigestIsTakenWhileItsStampHolds) {
  TempDir t;
  write_file(t / "f.txt", "old");
  ASSERT_NO_FATAL_FAILURE(settle(t / "f.txt"));
  auto hashed = hash_file(t / "f.txt");
  ASSERT_TRUE(hashed && hashed->stamp);
  // A digest the file does not have: seeing it back proves the file was not read.
  const KnownDigest known{std::string(64, 'f'), *hashed->stamp};
  const posix::UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto seen = digest_at(dir.get(), "f.txt", &known);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->holds(known.sha256));
  auto checked = check_target(t.path(), "f.txt");
  ASSERT_TRUE(checked);
  auto looked = local_sha_of(*checked, nullptr, &known);
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ(**looked, known.sha256);

  write_file(t / "f.txt", "new");
  seen = digest_at(dir.get(), "f.txt", &known);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->holds(sha256_of("new")));
  checked = check_target(t.path(), "f.txt");
  ASSERT_TRUE(checked);
  looked = local_sha_of(*checked, nullptr, &known);
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ(**looked, sha256_of("new"));
}

// Where no copy name can be had (a name at the length limit), the save goes back to its name
// and the landing fails: nothing of the user's is left under a temporary name of ours.
TEST_P(Replace, ASaveWithoutACopyNameStaysAtItsName) {
  write_file(t_ / "d/f.txt", "old");
  save_before_swap("mine, saved late");
  {
    auto [dir, temp] = incoming("cloud");
    auto placed = put_in_place(dir, temp, sha256_of("old"), [](std::uint32_t) { return std::nullopt; });
    EXPECT_FALSE(placed);
  }
  EXPECT_EQ(names_in(t_ / "d"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(read_file(t_ / "d/f.txt"), "mine, saved late");
}

TEST_P(Replace, ANameCheckedFreeIsNeverTaken) {
  fs::create_directories(t_ / "d");
  save_before_swap("made meanwhile");
  {
    auto [dir, temp] = incoming("cloud");
    auto placed = put_in_place(dir, temp, std::nullopt, copies());
    ASSERT_TRUE(placed);
    EXPECT_FALSE(placed->placed);
    EXPECT_EQ(placed->current, sha256_of("made meanwhile"));
  }
  EXPECT_EQ(names_in(t_ / "d"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(read_file(t_ / "d/f.txt"), "made meanwhile");
}

TEST_P(Replace, AFileRemovedMeanwhileIsNotRecreated) {
  write_file(t_ / "d/f.txt", "old");
  hooks_.before = [](int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); };
  {
    auto [dir, temp] = incoming("cloud");
    auto placed = put_in_place(dir, temp, sha256_of("old"), copies());
    ASSERT_TRUE(placed);
    EXPECT_FALSE(placed->placed);
  }
  EXPECT_TRUE(fs::is_empty(t_ / "d"));
}

TEST_P(Replace, ADeleteKeepsASaveMadeSinceTheCheck) {
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved);
    write_file(t_ / "d/f.txt", "old");
    hooks_.before = nullptr;
    if (saved) save_before_swap("mine");
    auto dir = TargetDir::open(t_.path(), "d/f.txt");
    ASSERT_TRUE(dir);
    auto removed = remove_checked(*dir, sha256_of("old"), copies());
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->removed, !saved);
    if (saved) {
      EXPECT_EQ(removed->current, sha256_of("mine"));
      EXPECT_EQ(names_in(t_ / "d"), std::vector<std::string>{"f.txt"});
      EXPECT_EQ(read_file(t_ / "d/f.txt"), "mine");
    } else {
      EXPECT_TRUE(fs::is_empty(t_ / "d"));
    }
  }
}

TEST_P(Replace, AMoveNeverReplacesAndTellsOfASaveThatMovedAlong) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    bool moved;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, true, false},
      {"source saved", [](const fs::path& root) { write_file(root / "d/f.txt", "mine"); }, true, true},
      {"destination made", [](const fs::path& root) { write_file(root / "e/g.txt", "theirs"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_ / "d");
    fs::remove_all(t_ / "e");
    write_file(t_ / "d/f.txt", "old");
    fs::create_directories(t_ / "e");
    const fs::path root = t_.path();
    hooks_.before = [&c, root](int, const std::string&) { c.meanwhile(root); };
    auto from = TargetDir::open(t_.path(), "d/f.txt");
    auto to = TargetDir::open(t_.path(), "e/g.txt");
    ASSERT_TRUE(from && to);
    auto m = move_checked(*from, *to, sha256_of("old"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->moved, c.moved);
    EXPECT_EQ(m->changed, c.changed);
    if (!c.moved) {
      EXPECT_EQ(read_file(t_ / "e/g.txt"), "theirs");
      EXPECT_EQ(read_file(t_ / "d/f.txt"), "old");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Replace, ::testing::Values(Fs::Exchange, Fs::NoExchange, Fs::Neither),
                         [](const auto& info) { return fs_name(info.param); });

// A temporary whose name was given to another version (by an exchange that then failed to
// finish) removes nothing when it is dropped.
// A displaced version is kept under the first free name of the numbers 1 to 99, as copies are
// numbered everywhere; a failure other than a name taken stops the search.
TEST(KeepNames, TheFirstFreeOfNinetyNine) {
  const KeepName keep = [](std::uint32_t n) -> std::optional<std::string> {
    if (n == 2) return std::nullopt;  // not a valid name: passed over
    return "copy " + std::to_string(n);
  };
  struct Case {
    const char* name;
    std::uint32_t free_from;  // names up to it are taken
    std::uint32_t fails_at;   // the disk fails there (0: never)
    std::expected<std::string, std::error_code> want;
    std::uint32_t tries;
  };
  const auto taken = std::make_error_code(std::errc::file_exists);
  const auto io = std::make_error_code(std::errc::io_error);
  const std::vector<Case> cases = {
      {"first free", 1, 0, "copy 1", 1},
      {"the last number", 99, 0, "copy 99", 98},
      {"none free", 100, 0, std::unexpected(taken), 98},
      {"the disk fails", 100, 4, std::unexpected(io), 3},
  };
  for (const Case& c : cases) {
    std::uint32_t tries = 0;
    auto got = keep_under_free_name(keep, [&](const std::string& name) -> std::expected<void, std::error_code> {
      ++tries;
      const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(name.substr(5)));
      if (n == c.fails_at) return std::unexpected(io);
      if (n < c.free_from) return std::unexpected(taken);
      return {};
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tries, c.tries) << c.name;
  }
}

TEST(ReplaceTemp, ADroppedTemporaryRemovesOnlyItsOwnFile) {
  TempDir t;
  auto dir = TargetDir::open(t.path(), "f.txt");
  ASSERT_TRUE(dir);
  std::string name;
  {
    auto temp = dir->create_temp();
    ASSERT_TRUE(temp);
    name = temp->name();
    write_file(t / "other", "someone's version");
    fs::rename(t / "other", t / name);
  }
  EXPECT_EQ(read_file(t / name), "someone's version");
}

}  // namespace
}  // namespace sync_engine
