// The local scan and its manifest, the size pre-check and the small per-path tests the
// engine shares (modes, sensitive directories, binary heads, the rules version of excludes).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>


#include "json/parse.h"
#include "json/write.h"
#include "other_user.h"
#include "posix/regular_file.h"
#include "sync_engine/filter_rules_version.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/mode_value.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/precheck.h"
#include "sync_engine/scan.h"
#include "sync_engine/sensitive_dir.h"
#include "temp_dir.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> keys(const LocalManifest& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(SyncScan, FilesAndTheirParentsInPathOrder) {
  TempDir t;
  write_file(t / "a/b/c.txt", "hello");
  write_file(t / "a/b/.zv-sync-tmp-0123456789abcdef0123456789abcdef", "partial");
  write_file(t / ".zv-sync-tmp-x");
  write_file(t / "only-ignored/x.log");
  write_file(t / "z.txt", "");
  fs::create_directories(t / "empty");
  fs::create_symlink(t / "z.txt", t / "link.txt");
  ::chmod((t / "a/b/c.txt").c_str(), 0640);
  auto m = scan_versioned(t.path(), std::vector<std::string>{"*.log"}, 2);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(keys(*m), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "z.txt"}));
  const LocalEntry& c = m->at("a/b/c.txt");
  EXPECT_EQ(c.sha256, sha256_hex("hello"));
  EXPECT_EQ(c.size, 5u);
  EXPECT_EQ(c.mode, 0640u);
  EXPECT_GT(c.mtime_ms, 1'600'000'000'000u);
  EXPECT_EQ(m->at("z.txt").sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(m->at("a").is_dir);
  EXPECT_EQ(m->at("a").sha256, "dir");

  LocalEntry file{"ab", 5, 7, 0644, false};
  LocalEntry dir{"dir", 0, 9, 0755, true};
  EXPECT_EQ(json::to_string(file.manifest("a/f")),
            R"({"path":"a/f","kind":"file","size":5,"mtime_ms":7,"sha256":"ab","mode":420})");
  EXPECT_EQ(json::to_string(dir.manifest("a")), R"({"path":"a","kind":"dir","mtime_ms":9,"mode":493})");
}

TEST(SyncScan, ParallelHashingGivesTheSameManifest) {
  TempDir t;
  for (int i = 0; i < 200; ++i) write_file(t / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), std::string(i * 300, 'q'));
  write_file(t / "big", std::string(65536 * 3 + 1, 'b'));
  boost::asio::thread_pool threads(4);
  HashPool pool{[&](std::function<void()> job) { boost::asio::post(threads, std::move(job)); }, 4};
  auto serial = scan_versioned(t.path(), {}, 3);
  auto parallel = scan_versioned(t.path(), {}, 3, pool);
  ASSERT_TRUE(serial && parallel);
  EXPECT_EQ(*serial, *parallel);
  EXPECT_EQ(serial->size(), 208u);
  EXPECT_EQ(parallel->at("big").sha256, sha256_hex(std::string(65536 * 3 + 1, 'b')));
  threads.join();
}

TEST(SyncScan, OverTheSizeLimitListsWithoutHashing) {
  TempDir t;
  write_file(t / "a.txt", "12345");
  write_file(t / "d" / "b.txt", "123456");
  for (std::uint64_t limit : {10ull, 11ull}) {  // the files hold 11 bytes
    SCOPED_TRACE(limit);
    auto m = scan_versioned(t.path(), {}, 3, {}, limit);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 3u) << "the directory is listed either way";
    EXPECT_EQ(m->at("d/b.txt").size, 6u);
    const bool over = limit < 11;
    EXPECT_EQ(m->at("a.txt").sha256, over ? "" : sha256_hex("12345"));
    EXPECT_EQ(precheck(*m, limit).has_value(), over);
  }
}

// The listing reads no file; a file whose head holds a private key is still left out, its
// folder too when nothing else is in it, and its bytes do not count against the size limit.
TEST(SyncScan, FilesHoldingAPrivateKeyAreLeftOut) {
  TempDir t;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n";
  write_file(t / "keys/id", key);
  write_file(t / "late.pem", std::string(8000, 'x') + key);  // the armour starts inside the head
  write_file(t / "past.txt", std::string(8192, 'x') + key);  // past the head: synced
  write_file(t / "ok.txt", "12345");
  auto m = scan_versioned(t.path(), {}, 3);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(keys(*m), (std::vector<std::string>{"ok.txt", "past.txt"}));
  const std::uint64_t synced = 5 + 8192 + key.size();
  for (std::uint64_t limit : {synced - 1, synced}) {
    SCOPED_TRACE(limit);
    auto limited = scan_versioned(t.path(), {}, 3, {}, limit);
    ASSERT_TRUE(limited);
    EXPECT_EQ(keys(*limited), (std::vector<std::string>{"ok.txt", "past.txt"}));
    EXPECT_EQ(precheck(*limited, limit).has_value(), limit < synced);
  }
}

TEST(SyncScan, FailsOnAnUnreadableFileOrBadExclude) {
  TempDir t;
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  write_file(t / "ok.txt");
  write_file(t / "secret.txt");
  ::chmod((t / "secret.txt").c_str(), 0);
  const std::string out = testing_support::as_other_user([&] {
    auto m = scan_versioned(t.path(), {}, 2);
    return m ? std::string("scanned") : m.error().reason() + ": " + m.error().text;
  });
  EXPECT_EQ(out, "local_io: permission denied");
  const std::string over = testing_support::as_other_user([&] {
    auto m = scan_versioned(t.path(), {}, 2, {}, 0);
    return m ? std::string("scanned") : m.error().reason() + ": " + m.error().text;
  });
  EXPECT_EQ(over, "local_io: permission denied") << "a project over the limit still fails on an unopenable file";

  auto bad = scan_versioned(t.path(), std::vector<std::string>{"a[", "b"}, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason(), "local_io");
  EXPECT_EQ(bad.error().text, "failed to parse .gitignore (): unclosed character class; missing ']'");
  auto missing = scan_versioned(t / "gone", {}, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "not found");
}

// What stands at a listed path by the time it is hashed is judged on the descriptor opened:
// a link is not followed out of the folder and a FIFO is neither waited on nor read.
TEST(SyncScan, HashingTakesOnlyARegularFile) {
  TempDir t;
  TempDir outside;
  write_file(outside / "secret", "outside the folder");
  fs::create_symlink(outside / "secret", t / "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  write_file(t / "plain", "plain");
  for (const char* name : {"link", "fifo"}) {
    auto h = hash_file(t / name);
    ASSERT_FALSE(h) << name;
    EXPECT_TRUE(is_not_regular(h.error())) << name;
  }
  auto plain = hash_file(t / "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sha256, sha256_hex("plain"));
  EXPECT_EQ(plain->st.st_size, 5);
  auto m = scan_versioned(t.path(), {}, 2);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(keys(*m), std::vector<std::string>{"plain"});
}

// A file that grows while it is hashed is read only as far as its size when it was opened: a
// writer that never stops cannot keep the hash reading.
TEST(SyncScan, HashingReadsNoFurtherThanTheSizeItWasOpenedAt) {
  TempDir t;
  write_file(t / "log", "first line\n");
  auto opened = posix::open_regular(t / "log");
  ASSERT_TRUE(opened);
  write_file(t / "log", "first line\nand more written while it was read\n");
  auto h = hash_fd(opened->fd.get(), opened->st);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sha256, sha256_hex("first line\n"));
}

TEST(SyncScan, PrecheckNamesTheFiftyLargest) {
  LocalManifest m;
  m["dir"] = LocalEntry{"dir", 0, 0, 0755, true};
  m["a.bin"] = LocalEntry{"s", 2'147'483'648ull - 60 * 10, 0, 0644, false};
  for (int i = 0; i < 60; ++i) m["f" + std::to_string(100 + i) + ".csv"] = LocalEntry{"s", 10, 0, 0644, false};
  EXPECT_EQ(precheck(m, 2'147'483'648ull), std::nullopt);
  m["z.mp4"] = LocalEntry{"s", 1, 0, 0644, false};
  auto report = precheck(m, 2'147'483'648ull);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->total_bytes, 2'147'483'649ull);
  EXPECT_EQ(report->limit_bytes, 2'147'483'648ull);
  ASSERT_EQ(report->largest_files.size(), 50u);
  EXPECT_EQ(report->largest_files[0], (LargeFile{"a.bin", 2'147'483'648ull - 600, "model"}));
  EXPECT_EQ(report->largest_files[1], (LargeFile{"f100.csv", 10, "data"}));
  EXPECT_EQ(report->largest_files[49].path, "f148.csv");
}

TEST(SyncScan, SmallPerPathTests) {
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> modes = {
      {"420", 0644},       {"\"0o755\"", 0755}, {"\"755\"", 0755}, {"\"0o0o644\"", 0644}, {"\"+7\"", 07},
      {"\"0o\"", {}},      {"\"-7\"", {}},      {"\"0o1000\"", {}}, {"3.5", {}},         {"-1", {}},
      {"\"8\"", {}},       {"\"+\"", {}},       {"0", {}},          {"true", {}},        {"\"77777777777\"", {}},
  };
  for (const auto& [text, want] : modes) EXPECT_EQ(mode_value(*json::parse(text)), want) << text;

  const std::vector<std::pair<const char*, bool>> sensitive = {
      {".claude/settings.json", true}, {"x/.Codex/y", true},          {".claude", false},
      {".git/hooks/pre-commit", true}, {".github/workflows/ci.yml", true}, {".github/workflows", false},
      {".GIT./Hooks/x", true},         {"a/.git/hooks", false},       {"src/claude/x", false},
  };
  for (const auto& [path, want] : sensitive) EXPECT_EQ(is_sensitive_dir(path), want) << path;

  std::string head(8192, 'a');
  head[8191] = '\0';
  EXPECT_TRUE(is_binary(head));
  EXPECT_FALSE(is_binary(std::string(8192, 'a') + '\0'));

  EXPECT_EQ(filter_rules_version({}), "2");
  const std::vector<std::string> excludes = {"b", "a", "a"};
  EXPECT_EQ(filter_rules_version(excludes), "2+" + sha256_hex("a\nb").substr(0, 12));
  EXPECT_EQ(path_tag("Notes.md").size(), 12u);
  EXPECT_NE(path_tag("Notes.md"), path_tag("notes.md"));
}

}  // namespace
}  // namespace sync_engine
