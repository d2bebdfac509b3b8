// The one-time import of an older helper's folder records: what is taken over, once per
// directory, never over a record this helper already has, and which directories count.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "store/legacy_import.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

using store::SharedStore;
using store::Store;
using testing_support::TempDir;
namespace fs = std::filesystem;

// An older helper's state file with the given raw rows (value texts exactly as stored).
void make_legacy(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& rows,
                 bool with_kv = true) {
  // Rows are written through a raw connection, not a Store, so value texts that the store itself
  // would never write can be set up.
  fs::create_directories(dir);
  auto db = sqlite::Connection::open((dir / "helper.sqlite3").string(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  if (!with_kv) {
    // A valid database without the kv table opens normally and fails only when the import queries
    // it.
    ASSERT_TRUE(db->exec("CREATE TABLE other(x)"));
    return;
  }
  // The value column has no declared type, so SQLite converts nothing: text stays text and the
  // blob added below stays a blob.
  ASSERT_TRUE(db->exec("CREATE TABLE kv(key TEXT PRIMARY KEY, value)"));
  for (const auto& [key, value] : rows) {
    auto ins = db->prepare("INSERT INTO kv(key, value) VALUES(?1, ?2)");
    ASSERT_TRUE(ins);
    // Binding the key and value keeps quotes, trailing spaces and newlines exactly as the test
    // gives them.
    ASSERT_TRUE(ins->bind(1, key));
    ASSERT_TRUE(ins->bind(2, value));
    ASSERT_TRUE(ins->run());
  }
  // The bytes spell /a under a matching key, but the value is a blob and not text. Every legacy
  // file with a kv table holds this row, so each expected count below also shows that it is not
  // imported.
  ASSERT_TRUE(db->exec("INSERT INTO kv(key, value) VALUES('local_exec.workdir.blob', x'2f61')"));
}

SharedStore memory_shared() { return SharedStore(std::move(*Store::memory())); }

// Gives nullopt only for an absent key. The lock guard is a temporary that ends with the return
// statement, so no lock is held between a test's steps.
std::optional<std::string> stored(SharedStore& s, const std::string& key) {
  return s.lock()->get<std::string>(key).value();
}

// Builds the key from the directory's text as given. nullopt means no marker was written, which
// differs from a marker holding false.
std::optional<bool> marker(SharedStore& s, const fs::path& dir) {
  return s.lock()->get<bool>("legacy_import.done:" + dir.string()).value();
}

TEST(LegacyImport, TakesOverOnlyAbsoluteFolderPathsItDoesNotHave) {
  TempDir tmp;
  fs::path legacy = tmp / "old";
  // Three rows qualify: p1, p2, whose trailing whitespace is still valid after a JSON value, and
  // f3. Of the rest, p3 holds a second value, mine is already in the store, f1 is relative, f2 is
  // a number, p4 has a capital in its prefix and harness_default is no folder record. SQLite's
  // LIKE ignores ASCII case by default, which is what p4 guards against.
  make_legacy(legacy, {
                          {"local_exec.workdir.p1", "\"/Users/a/proj\""},
                          {"local_exec.workdir.p2", "\"/Users/a/two\"  \n"},
                          {"local_exec.workdir.p3", "\"/Users/a/x\" 1"},
                          {"local_exec.workdir.mine", "\"/Users/a/theirs\""},
                          {"sync_folder_path:u1:f1", "\"rel/path\""},
                          {"sync_folder_path:u1:f2", "42"},
                          {"sync_folder_path:u1:f3", "\"/Volumes/d/f3\""},
                          {"Local_exec.workdir.p4", "\"/Users/a/case\""},
                          {"harness_default", "\"x\""},
                      });
  SharedStore s = memory_shared();
  ASSERT_TRUE(s.lock()->put("local_exec.workdir.mine", std::string("/Users/a/mine")));

  auto n = legacy_import::import_folder_records(s, legacy);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(stored(s, "local_exec.workdir.p1"), "/Users/a/proj");
  EXPECT_EQ(stored(s, "local_exec.workdir.p2"), "/Users/a/two");
  EXPECT_EQ(stored(s, "sync_folder_path:u1:f3"), "/Volumes/d/f3");
  EXPECT_EQ(stored(s, "local_exec.workdir.mine"), "/Users/a/mine") << "existing records win";
  for (const char* skipped : {"local_exec.workdir.p3", "sync_folder_path:u1:f1",
                              "Local_exec.workdir.p4", "harness_default",
                              "local_exec.workdir.blob"}) {
    EXPECT_EQ(stored(s, skipped), std::nullopt) << skipped;
  }
  // Had the 42 been copied, reading it as a string would be an error; here the read succeeds and
  // finds nothing.
  EXPECT_FALSE(s.lock()->get<std::string>("sync_folder_path:u1:f2").value().has_value());
  // Rows that are passed over do not count as a failure, so the directory is still marked as done.
  EXPECT_EQ(marker(s, legacy), true);

  // Once marked, the directory is not read again: a file that could not even be opened now
  // still gives 0 without an error.
  fs::remove(legacy / "helper.sqlite3");
  std::ofstream(legacy / "helper.sqlite3") << "not a database any more";
  // With p1 gone from the store, a second pass over the old rows would have something to bring
  // back. A record removed after the import must stay removed.
  ASSERT_TRUE(s.lock()->remove("local_exec.workdir.p1"));
  EXPECT_EQ(legacy_import::import_folder_records(s, legacy).value(), 0u);
  EXPECT_EQ(stored(s, "local_exec.workdir.p1"), std::nullopt);
}

TEST(LegacyImport, DirectoriesWithoutAStateFileAreLookedAtAgainLater) {
  TempDir tmp;
  SharedStore s = memory_shared();
  fs::create_directories(tmp / "empty");
  // The state file's name exists here but as a directory, so checking for existence alone would
  // not be enough.
  fs::create_directories(tmp / "dir_named_like_file" / "helper.sqlite3");
  for (fs::path dir : {tmp / "missing", tmp / "empty", tmp / "dir_named_like_file"}) {
    EXPECT_EQ(legacy_import::import_folder_records(s, dir).value(), 0u);
    // Without a marker, a state file that turns up in the directory later can still be imported.
    EXPECT_EQ(marker(s, dir), std::nullopt) << dir;
  }
}

TEST(LegacyImport, AFailedPassKeepsItsCopiesAndLeavesNoMarker) {
  TempDir tmp;
  SharedStore s = memory_shared();

  fs::path no_table = tmp / "no_table";
  make_legacy(no_table, {}, /*with_kv=*/false);
  auto r = legacy_import::import_folder_records(s, no_table);
  ASSERT_FALSE(r);
  // The engine's own message reaches the caller, so the cause can be told from the error text.
  EXPECT_NE(r.error().display().find("no such table"), std::string::npos) << r.error().display();
  EXPECT_EQ(marker(s, no_table), std::nullopt);

  // This store holds a record of the wrong kind under a key the pass reaches second.
  fs::path legacy = tmp / "old";
  make_legacy(legacy, {{"local_exec.workdir.a", "\"/a\""},
                       {"local_exec.workdir.b", "\"/b\""},
                       {"local_exec.workdir.c", "\"/c\""}});
  // A boolean sits where the pass expects a string. The key is neither absent nor readable as a
  // path, so the pass stops at b, after copying a and before reaching c.
  ASSERT_TRUE(s.lock()->put("local_exec.workdir.b", true));
  EXPECT_FALSE(legacy_import::import_folder_records(s, legacy).has_value());
  EXPECT_EQ(stored(s, "local_exec.workdir.a"), "/a") << "copies before the failure stay";
  EXPECT_EQ(marker(s, legacy), std::nullopt);

  // Once the record is repaired, the next pass finishes the job and marks the directory.
  ASSERT_TRUE(s.lock()->put("local_exec.workdir.b", std::string("/mine")));
  // The count covers this pass alone: a was copied by the failed one and b holds the store's own
  // value, so only c is new.
  EXPECT_EQ(legacy_import::import_folder_records(s, legacy).value(), 1u);
  EXPECT_EQ(stored(s, "local_exec.workdir.b"), "/mine");
  EXPECT_EQ(stored(s, "local_exec.workdir.c"), "/c");
  EXPECT_EQ(marker(s, legacy), true);
}

TEST(LegacyImport, EachDirectoryHasItsOwnMarker) {
  TempDir tmp;
  SharedStore s = memory_shared();
  // The two directories use different keys, so the second import is not reduced by records the
  // first one brought.
  make_legacy(tmp / "one", {{"local_exec.workdir.p", "\"/one\""}});
  make_legacy(tmp / "two", {{"local_exec.workdir.q", "\"/two\""}});
  EXPECT_EQ(legacy_import::import_folder_records(s, tmp / "one").value(), 1u);
  EXPECT_EQ(marker(s, tmp / "two"), std::nullopt);
  EXPECT_EQ(legacy_import::import_folder_records(s, tmp / "two").value(), 1u);
  EXPECT_EQ(marker(s, tmp / "one"), true);
  EXPECT_EQ(marker(s, tmp / "two"), true);

  // The marker names the directory as given, with bytes that are not UTF-8 replaced.
  fs::path odd = tmp / std::string("odd\xff");
  // No folder rows are given, so the import copies nothing, yet a completed pass over a readable
  // file still leaves its marker.
  make_legacy(odd, {});
  EXPECT_EQ(legacy_import::import_folder_records(s, odd).value(), 0u);
  // The single byte FF is not valid UTF-8 and becomes the three bytes EF BF BD, the replacement
  // character U+FFFD, in the marker's key.
  EXPECT_EQ(s.lock()->get<bool>("legacy_import.done:" + (tmp / "odd\xEF\xBF\xBD").string()).value(),
            true);
}

TEST(LegacyImport, DefaultDirectoryOnlyOnMacosAndNotTheDataDirectory) {
  const fs::path home = "/Users/a";
  const fs::path dflt = "/Users/a/Library/Application Support/com.quovanta.cloud/helper";
  struct Case {
    const char* platform;
    fs::path home;
    fs::path data_dir;
    std::vector<fs::path> expected;
  };
  // The platform name must match exactly, so "MacOS" gives nothing, and neither does an empty
  // home. The last two cases use the default directory as the data directory, once with a doubled
  // and a trailing slash, and must leave it out so that a helper does not import from itself.
  const Case cases[] = {
      {"macos", home, "/Users/a/data", {dflt}},
      {"linux", home, "/Users/a/data", {}},
      {"MacOS", home, "/Users/a/data", {}},
      {"macos", "", "/Users/a/data", {}},
      {"macos", home, dflt, {}},
      {"macos", home, "/Users/a/Library/Application Support//com.quovanta.cloud/helper/", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy_import::default_legacy_dirs(c.platform, c.home, c.data_dir), c.expected)
        << c.platform << " " << c.home << " " << c.data_dir;
  }
}

TEST(LegacyImport, SameDirFollowsLinksAndOtherwiseComparesComponents) {
  TempDir tmp;
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "other");
  // The link gives one existing directory a second name that no comparison of the path text could
  // match.
  fs::create_directory_symlink(tmp / "data", tmp / "link");
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  // The first three cases exist on disk and are resolved there, including the step through
  // "other/..". The others do not exist, so components are compared: empty ones and "." are
  // dropped, but ".." is kept, since /no/such could be a link and its parent is unknown. A
  // relative path never equals an absolute one there.
  const Case cases[] = {
      {tmp / "link", tmp / "data", true},
      {tmp / "other/../data", tmp / "data", true},
      {tmp / "other", tmp / "data", false},
      {"/no/such//dir/", "/no/such/dir", true},
      {"/no/./such/dir", "/no/such/dir", true},
      {"/no/such/../dir", "/no/dir", false},
      {"no/such", "/no/such", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy_import::same_dir(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
