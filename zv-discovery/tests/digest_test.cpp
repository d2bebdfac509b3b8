// Tree digests, SHA-256 and canonical JSON.

#include "zv_discovery/digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "json/parse.h"
#include "deep_tree.h"
#include "fixture_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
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

// A sparse file of that size, holding no data.
void sparse(const fs::path& p, off_t size) {
  write_file(p, "");
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

std::string metadata_line(const fs::path& p, const std::string& rel) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  auto at = [](const struct ::timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return tree_line('b', rel, "size=" + std::to_string(st.st_size) + " mtime=" + at(st.st_mtim) +
                                 " ctime=" + at(st.st_ctim) + " ino=" + std::to_string(st.st_ino));
}

// A huge file is named by its metadata without being read; so is every file of a tree whose
// files add up past the tree's bound, whichever order the walk meets them in.
TEST(DigestTree, FilesPastTheBoundsAreNamedByTheirMetadata) {
  testing_support::TempDir t;
  write_file(t / "a", "one");
  sparse(t / "huge", off_t{32} << 30);
  const auto started = std::chrono::steady_clock::now();
  auto d = tree_digest(t.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const std::string expected = tree_line('f', "a", sha256_hex("one")) + metadata_line(t / "huge", "huge");
  EXPECT_EQ(d.value(), "sha256:" + sha256_hex(expected));
  EXPECT_EQ(tree_digest(t.path()).value(), d.value()) << "stable while nothing changes";

  // Written to: its times move. Replaced by a file of the same size and times: its inode differs.
  struct ::timespec times[2] = {{1'000, 5}, {1'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "huge").c_str(), times, 0), 0);
  const std::string touched = tree_digest(t.path()).value();
  EXPECT_NE(touched, d.value());
  sparse(t / "other", off_t{32} << 30);
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "other").c_str(), times, 0), 0);
  fs::rename(t / "other", t / "huge");
  EXPECT_NE(tree_digest(t.path()).value(), touched);

  struct Case {
    const char* name;
    int files;  // of 15 MiB each, beside "a"
    bool read;
  };
  for (const Case& c : {Case{"within the tree's bound", 4, true}, Case{"past it", 5, false}}) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir u;
    write_file(u / "a", "one");
    std::string lines = c.read ? tree_line('f', "a", sha256_hex("one")) : metadata_line(u / "a", "a");
    const std::string zeros(15 << 20, '\0');
    for (int i = 0; i < c.files; ++i) {
      const std::string rel = "m/" + std::to_string(i);
      sparse(u / rel, off_t{15} << 20);
      lines += c.read ? tree_line('f', rel, sha256_hex(zeros)) : metadata_line(u / rel, rel);
    }
    EXPECT_EQ(tree_digest(u.path()).value(), "sha256:" + sha256_hex(lines));
  }
}

TEST(DigestCanonical, SortsKeysAtEveryLevel) {
  EXPECT_EQ(canonical_json(json::parse(R"({"b":1,"a":[true,null,1.5]})").value()), R"({"a":[true,null,1.5],"b":1})");
  EXPECT_EQ(canonical_json(json::parse(R"({ "z": {"y":"a/b","B":-2, "é":"\u0001"} })").value()),
            "{\"z\":{\"B\":-2,\"y\":\"a/b\",\"\xC3\xA9\":\"\\u0001\"}}");
  EXPECT_EQ(canonical_json(json::parse(R"({"k":{"b":1,"a":2}})").value()),
            canonical_json(json::parse("{\"k\" : {\"a\":2,\n\"b\":1}}").value()));
}

}  // namespace
