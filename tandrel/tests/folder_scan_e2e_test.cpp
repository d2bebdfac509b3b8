// The folder looks through the binary before initialisation: the upload listing with .git,
// the bounded pre-scan, their refusals, and unreadable directories seen by another user.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>


#include "deep_tree.h"
#include "helper_process.h"
#include "json/parse.h"
#include "json/write.h"
#include "methods/folder_scan.h"
#include "other_user.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HelperProcess;
using testing_support::TempDir;
using testing_support::write_file;

std::string quoted(const std::string& s) { return json::to_string(json::Value(s)); }

// Sends one request and returns the reply's "result" or "error" member, compactly written.
std::string call(HelperProcess& h, const std::string& method, const std::string& params) {
  h.send_line(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  auto line = h.read_line();
  if (!line) return "no reply";
  auto reply = json::parse(*line);
  if (!reply) return *line;
  if (const json::Value* r = reply->find("result")) return json::to_string(*r);
  return json::to_string(*reply->find("error"));
}

std::string prescan(HelperProcess& h, const fs::path& dir, const std::string& extra = "") {
  std::string out = call(h, "sync.prescan", R"({"path":)" + quoted(dir.string()) + extra + "}");
  // elapsed_ms varies: keep its key, drop its value.
  const std::size_t at = out.find(R"("elapsed_ms":)");
  if (at != std::string::npos) out = out.substr(0, at) + R"("elapsed_ms":_})";
  return out;
}

TEST(FolderScanE2E, UploadListsGitAndPrescanCountsUnderItsLimits) {
  TempDir t;
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  fs::create_directories(t / "empty");
  EXPECT_EQ(call(h, "upload.scan", R"({"path":)" + quoted((t / "empty").string()) + "}"),
            R"({"files":[],"count":0,"total_bytes":0,"rules_version":2})");

  const fs::path d = t / "proj";
  write_file(d / ".git/HEAD", "ref\n");
  write_file(d / "a.txt", "aa");
  write_file(d / "b/c.txt", "ccc");
  write_file(d / "node_modules/x.js", "x");
  write_file(d / "key.txt", "-----BEGIN EC PRIVATE KEY-----\n");
  EXPECT_EQ(call(h, "upload.scan", R"({"path":)" + quoted(d.string()) + "}"),
            R"({"files":[{"path":".git/HEAD","size":4},{"path":"a.txt","size":2},{"path":"b/c.txt","size":3}],)"
            R"("count":3,"total_bytes":9,"rules_version":2})");
  EXPECT_EQ(prescan(h, d), R"({"count":2,"total_bytes":5,"truncated":null,"unreadable_dirs":0,"rules_version":3,"elapsed_ms":_})");
  EXPECT_EQ(prescan(h, d, R"(,"max_files":2)"),
            R"({"count":2,"total_bytes":5,"truncated":null,"unreadable_dirs":0,"rules_version":3,"elapsed_ms":_})");
  EXPECT_EQ(prescan(h, d, R"(,"max_files":1)"),
            R"({"count":1,"total_bytes":2,"truncated":"max_files","unreadable_dirs":0,"rules_version":3,"elapsed_ms":_})");
  EXPECT_EQ(prescan(h, d, R"(,"excludes":["*.txt"],"max_files":5000000,"timeout_ms":120000)"),
            R"({"count":0,"total_bytes":0,"truncated":null,"unreadable_dirs":0,"rules_version":3,"elapsed_ms":_})");
}

// A project 19,000 folders deep is pre-scanned by a helper limited to 256 descriptors, its
// deepest file counted.
TEST(FolderScanE2E, PrescanOfAFolderTreeDeeperThanAnyPath) {
  TempDir t;
  fs::create_directories(t / "proj");
  testing_support::make_chain(t / "proj", 19'000, "a", "f.txt");
  struct ::rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct ::rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});  // inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(prescan(h, t / "proj"),
            R"({"count":1,"total_bytes":1,"truncated":null,"unreadable_dirs":0,"rules_version":3,"elapsed_ms":_})");
  testing_support::remove_tree(t / "proj");  // at once: a path-based removal of it is slow
}

TEST(FolderScanE2E, Refusals) {
  TempDir t;
  write_file(t / "file", "x");
  write_file(t / "tree/sub/.gitignore", "ok\n[broken\n");
  write_file(t / "rooted/.gitignore", "[");
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  fs::create_directories(t / "clean");
  const std::string dir = quoted((t / "clean").string());
  auto patterns = [](std::size_t n, std::string one) {
    json::Array a(n, json::Value(one));
    return json::to_string(json::Value(std::move(a)));
  };
  const std::string kPatterns =
      R"({"code":"INVALID_ARGUMENT","message":"at most 200 excludes, each at most 256 characters without newlines or NUL"})";
  const std::string kPositive = R"({"code":"INVALID_ARGUMENT","message":"max_files and timeout_ms must be positive"})";
  const std::string kNotDir = R"({"code":"FOLDER_UNREADABLE","message":"not a readable directory"})";
  const std::string kRelative = R"({"code":"INVALID_ARGUMENT","message":"path must be absolute"})";
  const std::string accepted = R"("rules_version":3)";
  struct Case {
    const char* method;
    std::string params;
    std::string want;  // the whole error, or a part of an accepted reply
  };
  const std::vector<Case> cases = {
      {"upload.scan", R"({"path":"rel/dir"})", kRelative},
      {"sync.prescan", R"({"path":"rel","max_files":0,"excludes":)" + patterns(201, "x") + "}", kRelative},
      {"upload.scan", R"({"path":)" + quoted((t / "file").string()) + "}", kNotDir},
      {"sync.prescan", R"({"path":)" + quoted((t / "file").string()) + "}", kNotDir},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":)" + patterns(201, "x") + "}", kPatterns},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":)" + patterns(200, "x") + "}", accepted},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":)" + patterns(1, std::string(257, 'y')) + "}", kPatterns},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":)" + patterns(1, std::string(256, 'y')) + "}", accepted},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":)" + patterns(1, "\u00e9" + std::string(255, 'y')) + "}", accepted},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":["a\rb"]})", kPatterns},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":["a\u0000"]})", kPatterns},
      {"sync.prescan", R"({"path":)" + dir + R"(,"max_files":0})", kPositive},
      {"sync.prescan", R"({"path":)" + dir + R"(,"timeout_ms":0})", kPositive},
      {"sync.prescan", R"({"path":)" + dir + R"(,"excludes":["[x"]})",
       R"({"code":"INVALID_ARGUMENT","message":"failed to parse .gitignore (): unclosed character class; missing ']'"})"},
      {"sync.prescan", R"({"path":)" + quoted((t / "rooted").string()) + "}",
       R"({"code":"SCAN_FAILED","message":"failed to parse .gitignore (): unclosed character class; missing ']'"})"},
      {"sync.prescan", R"({"path":)" + quoted((t / "tree").string()) + "}",
       R"({"code":"SCAN_FAILED","message":"failed to parse .gitignore (sub): unclosed character class; missing ']'"})"},
  };
  for (const Case& c : cases) {
    const std::string got = call(h, c.method, c.params);
    if (c.want == accepted) {
      EXPECT_NE(got.find(accepted), std::string::npos) << c.params;
    } else {
      EXPECT_EQ(got, c.want) << c.params;
    }
  }
}

// Ignore lines far deeper than any path: a run of "**" ignores what one would, a line with more
// components than any path has matches nothing, and the helper answers on.
TEST(FolderScanE2E, DeepIgnoreLinesAnswer) {
  TempDir t;
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  for (const char* d : {"stars", "deep"}) {
    write_file(t / d / "x", "1");
    write_file(t / d / "a/b/x", "1");
    write_file(t / d / "a/y", "22");
  }
  write_file(t / "stars/.gitignore", repeat("**/", 200'000) + "x\n");
  write_file(t / "deep/.gitignore", repeat("a/**/", 5000) + "x\n/a/y\n");
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  EXPECT_EQ(call(h, "upload.scan", R"({"path":)" + quoted((t / "stars").string()) + "}"),
            R"({"files":[{"path":".gitignore","size":600002},{"path":"a/y","size":2}],"count":2,"total_bytes":600004,"rules_version":2})");
  EXPECT_EQ(call(h, "upload.scan", R"({"path":)" + quoted((t / "deep").string()) + "}"),
            R"({"files":[{"path":".gitignore","size":25007},{"path":"a/b/x","size":1},{"path":"x","size":1}],"count":3,"total_bytes":25009,"rules_version":2})");
  EXPECT_EQ(prescan(h, t / "stars"),
            R"({"count":2,"total_bytes":600004,"truncated":null,"unreadable_dirs":0,"rules_version":3,"elapsed_ms":_})");
}

TEST(FolderScanE2E, UnreadableSubfolderAsAnotherUser) {
  TempDir t;
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  write_file(t / "a.txt", "a");
  write_file(t / "locked/x", "x");
  fs::permissions(t / "locked", fs::perms::none);
  HelperProcess::Options options{TANDREL_BINARY, {}, {"TANDREL_LOG"}};
  if (::geteuid() == 0) {
    const std::string id = std::to_string(testing_support::kNobody);
    options.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", TANDREL_BINARY};
    options.binary = "/usr/bin/setpriv";
  }
  HelperProcess h(options);
  EXPECT_EQ(prescan(h, t.path()),
            R"({"count":1,"total_bytes":1,"truncated":null,"unreadable_dirs":1,"rules_version":3,"elapsed_ms":_})");
  EXPECT_EQ(call(h, "upload.scan", R"({"path":)" + quoted(t.path().string()) + "}"),
            R"({"code":"FOLDER_UNREADABLE","message":"failed to read directory ()" + (t / "locked").string() +
                R"(): Permission denied"})");
}

TEST(FolderScan, PrescanBoundsAreCapped) {
  using tandrel::SyncPrescanParams;
  using tandrel::methods::prescan_bounds;
  auto bounds = [](std::optional<std::uint64_t> max, std::optional<std::uint64_t> timeout) {
    SyncPrescanParams p;
    p.max_files = max;
    p.timeout_ms = timeout;
    auto b = prescan_bounds(p);
    return std::pair(b->max_files, b->timeout.count());
  };
  using Bounds = std::pair<std::uint64_t, long>;
  EXPECT_EQ(bounds(std::nullopt, std::nullopt), Bounds(200'000, 10'000));
  EXPECT_EQ(bounds(5'000'000, 120'000), Bounds(1'000'000, 60'000));
  EXPECT_EQ(bounds(7, 1), Bounds(7, 1));
}

}  // namespace
