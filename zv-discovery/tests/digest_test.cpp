// Tree digests, SHA-256 and canonical JSON.

#include "zv_discovery/digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "deep_tree.h"
#include "fixture_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using discovery_fixture::settled_clock;
using discovery_fixture::write_file;
using zv_discovery::digest::canonical_json;
using zv_discovery::digest::sha256_hex;
using zv_discovery::digest::tree_digest;

const std::string kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string tree_line(char kind, const std::string& rel, const std::string& tail) {
  return std::string(1, kind) + '\0' + rel + '\0' + tail + '\n';
}

TEST(DigestTree, EmptyAndDsStoreOnly) {
  testing_support::TempDir t;
  EXPECT_EQ(tree_digest(t.path()).value(), kEmptyDigest);
  write_file(t / "a/.DS_Store", "x");
  write_file(t / ".DS_Store", "y");
  fs::create_directories(t / "empty/deeper");
  EXPECT_EQ(tree_digest(t.path()).value(), kEmptyDigest);
  write_file(t / ".ds_store", "z");
  EXPECT_NE(tree_digest(t.path()).value(), kEmptyDigest);
}

TEST(DigestTree, LinesSortedByPathAndLinksAsTargets) {
  testing_support::TempDir t;
  // A large file crosses several read blocks; its line carries the hash of the whole content.
  std::string big(3 * (1 << 20) + 17, 'q');
  write_file(t / "b/big", big);
  write_file(t / "a", "one");
  write_file(t / ".DS_Store/inner", "in");  // a folder of that name is walked
  fs::create_symlink("../a", t / "b/ln");
  std::string expected = tree_line('f', ".DS_Store/inner", sha256_hex("in")) + tree_line('f', "a", sha256_hex("one")) +
                         tree_line('f', "b/big", sha256_hex(big)) + tree_line('l', "b/ln", "../a");
  EXPECT_EQ(tree_digest(t.path()).value(), "sha256:" + sha256_hex(expected));
  // Reached through a link to its root, the tree digests the same.
  testing_support::TempDir u;
  fs::create_directory_symlink(t.path(), u / "root");
  EXPECT_EQ(tree_digest(u / "root").value(), "sha256:" + sha256_hex(expected));
}

// Runs the digest in a child that is not root (root reads any file whatever its mode):
// 0 when it succeeded, 1 when it failed.
int digest_as_other_user(const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(tree_digest(dir) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DigestTree, OneUnreadableFileFailsTheTree) {
  testing_support::TempDir t;
  fs::permissions(t.path(), fs::perms::all);
  write_file(t / "sub/ok", "x");
  write_file(t / "sub/deep/secret", "y");
  fs::permissions(t / "sub", fs::perms::all);
  fs::permissions(t / "sub/deep", fs::perms::all);
  fs::permissions(t / "sub/ok", fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  fs::permissions(t / "sub/deep/secret", fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  EXPECT_EQ(digest_as_other_user(t / "sub"), 0);
  fs::permissions(t / "sub/deep/secret", fs::perms::none);
  EXPECT_EQ(digest_as_other_user(t / "sub"), 1);
  EXPECT_FALSE(tree_digest(t / "missing"));
}

// No depth limit, and a depth that costs neither stack nor a descriptor per level.
TEST(DigestTree, DigestsATreeDeeperThanAnyPathWithFewDescriptors) {
  testing_support::TempDir t;
  const fs::path top = t / "skill";
  fs::create_directories(top);
  // Deeper than PATH_MAX can name and than the walk holds descriptors for.
  testing_support::make_chain(top, 3'000, "d", "leaf");
  std::string rel;
  for (int i = 0; i < 3'000; ++i) rel += "d/";
  rel += "leaf";
  const std::string line = std::string("f") + '\0' + rel + '\0' + sha256_hex("x") + "\n";
  const std::size_t before = testing_support::open_descriptors();
  auto d = zv_discovery::digest::tree_digest(top);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "sha256:" + sha256_hex(line));
  EXPECT_EQ(testing_support::open_descriptors(), before);
}

// The lines of the regular files below `root` as the digest reads them, by content.
std::string content_lines(const fs::path& root) {
  std::map<std::string, std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string rel = fs::relative(e.path(), root).generic_string();
    lines[rel] = tree_line('f', rel, sha256_hex(bytes));
  }
  std::string out;
  for (const auto& [rel, line] : lines) out += line;
  return out;
}

// However large a tree and its files, two byte-identical copies digest the same, by content:
// shadowing takes equal digests for the same skill under two folders.
TEST(DigestTree, LargeTreesAndFilesAreNamedByTheirContent) {
  testing_support::TempDir t;
  const std::string block = testing_support::patterned(4 << 20);
  for (int i = 0; i < 17; ++i) write_file(t / "a" / ("m/" + std::to_string(i)), std::to_string(i) + block);
  write_file(t / "a/large", testing_support::patterned(20 << 20));
  fs::copy(t / "a", t / "b", fs::copy_options::recursive);
  const std::string expected = "sha256:" + sha256_hex(content_lines(t / "a"));
  EXPECT_EQ(tree_digest(t / "a").value(), expected);
  EXPECT_EQ(tree_digest(t / "b").value(), expected);
}

std::string metadata_line(const fs::path& p, const std::string& rel) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  auto at = [](const struct ::timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return tree_line('b', rel, "size=" + std::to_string(st.st_size) + " mtime=" + at(st.st_mtim) +
                                 " ctime=" + at(st.st_ctim) + " ino=" + std::to_string(st.st_ino));
}

// Only a file past 1 GiB, or a large one that is mostly holes, is named by its metadata; a
// small sparse file and one mostly written are read.
TEST(DigestTree, HugeAndSparseFilesAreNamedByTheirMetadata) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::size_t data;  // written at its start, the rest a hole
    bool by_content;
  };
  for (const Case& c : {Case{"past 1 GiB", std::uint64_t{2} << 30, 1 << 20, false},
                        Case{"large and all holes", 32 << 20, 0, false},
                        Case{"large, a hole after most of it", 24 << 20, 20 << 20, true},
                        Case{"small and all holes", 8 << 20, 0, true}}) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir t;
    write_file(t / "a", "one");
    testing_support::write_sparse(t / "f", c.size, std::string(c.data, 'd'));
    const std::string expected =
        c.by_content ? content_lines(t.path()) : tree_line('f', "a", sha256_hex("one")) + metadata_line(t / "f", "f");
    EXPECT_EQ(tree_digest(t.path()).value(), "sha256:" + sha256_hex(expected));
  }

  testing_support::TempDir t;
  testing_support::write_sparse(t / "huge", std::uint64_t{32} << 30);
  const auto started = std::chrono::steady_clock::now();
  auto d = tree_digest(t.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(d.value(), "sha256:" + sha256_hex(metadata_line(t / "huge", "huge")));
  EXPECT_EQ(tree_digest(t.path()).value(), d.value()) << "stable while nothing changes";

  // Written to: its times move. Replaced by a file of the same size and times: its inode differs.
  struct ::timespec times[2] = {{1'000, 5}, {1'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "huge").c_str(), times, 0), 0);
  const std::string touched = tree_digest(t.path()).value();
  EXPECT_NE(touched, d.value());
  testing_support::write_sparse(t / "other", std::uint64_t{32} << 30);
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "other").c_str(), times, 0), 0);
  fs::rename(t / "other", t / "huge");
  EXPECT_NE(tree_digest(t.path()).value(), touched);
}

struct ::stat status_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st;
}

// Rewrites the file with other bytes of the same size and puts its modification time back,
// again until the change time shows the write (it moves by the file system's clock tick).
void rewrite_keeping_size_and_mtime(const fs::path& p, const std::string& bytes) {
  const struct ::stat before = status_of(p);
  const struct ::timespec times[2] = {before.st_atim, before.st_mtim};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct ::stat after {};
  do {
    write_file(p, bytes);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    after = status_of(p);
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_NE(std::pair(after.st_ctim.tv_sec, after.st_ctim.tv_nsec), std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec));
}

// A rescan of an unchanged tree reads no file and gives the digest a fresh read gives; a file
// changed in any way that keeps its size and modification time is still read again.
TEST(DigestCache, RescansReadOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::string big = testing_support::patterned(3 << 20);
  std::string other = big;
  other[1 << 20] ^= 1;
  const std::vector<Case> cases = {
      {"rewritten in place, its modification time put back",
       [&](const fs::path& f) { rewrite_keeping_size_and_mtime(f, other); }},
      {"replaced by another file of the same size and times",
       [&](const fs::path& f) {
         const struct ::stat st = status_of(f);
         const struct ::timespec times[2] = {st.st_atim, st.st_mtim};
         write_file(f.string() + ".new", other);
         ASSERT_EQ(::utimensat(AT_FDCWD, (f.string() + ".new").c_str(), times, 0), 0);
         fs::rename(f.string() + ".new", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir t;
    write_file(t / "SKILL.md", "---\nname: s\n---\n");
    write_file(t / "deep/er/big", big);
    fs::create_symlink("deep", t / "ln");
    zv_discovery::digest::FileDigests cache(settled_clock());
    const std::string first = tree_digest(t.path(), &cache).value();
    EXPECT_EQ(first, tree_digest(t.path()).value());
    EXPECT_EQ(cache.counts().files_read, 2u);
    cache.end_scan();
    EXPECT_EQ(tree_digest(t.path(), &cache).value(), first);
    EXPECT_EQ(cache.counts().files_read, 2u) << "an unchanged tree is not read again";
    cache.end_scan();

    c.change(t / "deep/er/big");
    const std::string changed = tree_digest(t.path(), &cache).value();
    EXPECT_EQ(changed, tree_digest(t.path()).value());
    EXPECT_NE(changed, first);
    EXPECT_EQ(cache.counts().files_read, 3u) << "only the changed file is read";
    EXPECT_EQ(cache.counts().bytes_read, 2 * big.size() + 16);
  }
}

// A file changed within the settle time of its read may change again within the same tick of
// the file system's clock without its times showing it: it is read again on the next scan.
// The cache holds only what the last scan met.
TEST(DigestCache, RereadsUnsettledFilesAndKeepsOnlyTheLastScan) {
  testing_support::TempDir t;
  write_file(t / "a", "one");
  write_file(t / "b", "two");
  write_file(t / "c/d", "three");
  zv_discovery::digest::FileDigests fresh(nullptr, 3'600'000);
  ASSERT_TRUE(tree_digest(t.path(), &fresh));
  ASSERT_TRUE(tree_digest(t.path(), &fresh));
  EXPECT_EQ(fresh.counts().files_read, 6u);
  EXPECT_EQ(fresh.size(), 0u);

  zv_discovery::digest::FileDigests cache(settled_clock());
  ASSERT_TRUE(tree_digest(t.path(), &cache));
  cache.end_scan();
  EXPECT_EQ(cache.size(), 3u);
  fs::remove(t / "a");
  fs::remove_all(t / "c");
  ASSERT_TRUE(tree_digest(t.path(), &cache));
  cache.end_scan();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.counts().files_read, 3u);
}

TEST(DigestCanonical, SortsKeysAtEveryLevel) {
  EXPECT_EQ(canonical_json(json::parse(R"({"b":1,"a":[true,null,1.5]})").value()), R"({"a":[true,null,1.5],"b":1})");
  EXPECT_EQ(canonical_json(json::parse(R"({ "z": {"y":"a/b","B":-2, "é":"\u0001"} })").value()),
            "{\"z\":{\"B\":-2,\"y\":\"a/b\",\"\xC3\xA9\":\"\\u0001\"}}");
  EXPECT_EQ(canonical_json(json::parse(R"({"k":{"b":1,"a":2}})").value()),
            canonical_json(json::parse("{\"k\" : {\"a\":2,\n\"b\":1}}").value()));
}

}  // namespace
