// The state file and its key-value table: typed reads and writes, prefix listing, reopening,
// permissions and the files the store refuses.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "json/object_builder.h"
#include "json/record.h"
#include "json/write.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

using store::Store;
using testing_support::TempDir;

// The caller owns the returned store. Tests that reopen a file keep it in an inner block, so that
// it is destroyed before the next open.
Store open_or_die(const std::filesystem::path& path) {
  auto s = Store::open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return std::move(*s);
}

// Masking with 07777 drops the file type bits, so a regular file's 0100600 and a directory's
// 040700 compare equal to the plain 0600 and 0700 the tests expect.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A record as the services keep one: read by its declaration, written key by key.
struct Folder {
  std::string path;
  // An empty limit is left out of the written text altogether, and a text without the key reads
  // back as empty.
  std::optional<std::int64_t> limit;

  // Keys go out in the order they are added, path before limit, and the tests below compare the
  // stored text literally, so changing this order breaks them.
  json::Value serialize() const {
    return json::ObjectBuilder(2).add("path", path).add_or_omit("limit", limit).take();
  }
  // The tag parameter only lets argument-dependent lookup find this friend through Folder. A
  // missing path is a read error, while a missing limit is not.
  friend auto json_record(json::tag<Folder>) {
    return json::record("Folder", json::required("path", &Folder::path),
                        json::optional("limit", &Folder::limit));
  }
  // Compares path and limit, which lets a test check a record read back from the store against a
  // literal one.
  friend bool operator==(const Folder&, const Folder&) = default;
};

// A record whose writer already gives its compact text.
struct Marked {
  std::string name;

  // Returns finished JSON text instead of a json::Value. A store that treated it as an ordinary
  // string would quote it a second time.
  std::string serialize() const { return json::to_string(json::Object{{"name", name}}); }
  friend auto json_record(json::tag<Marked>) {
    return json::record("Marked", json::required("name", &Marked::name));
  }
};

TEST(StoreKv, PutGetRemoveRoundTrip) {
  auto s = Store::memory();
  ASSERT_TRUE(s);
  // There are two layers here: the outer result tells whether the read worked, the inner optional
  // whether the key exists. value() unwraps the outer one only, so an absent key is a successful
  // read of nullopt.
  EXPECT_EQ(s->get<std::string>("harness_default").value(), std::nullopt);

  ASSERT_TRUE(s->put("harness_default", std::string("codex")));
  // The second put under the same key replaces the first value. The prefix listing further down
  // then shows one key, not two.
  ASSERT_TRUE(s->put("harness_default", std::string("claude_code")));
  EXPECT_EQ(s->get<std::string>("harness_default").value(), "claude_code");
  EXPECT_EQ(s->keys_with_prefix("harness").value(), std::vector<std::string>{"harness_default"});

  ASSERT_TRUE(s->remove("harness_default"));
  EXPECT_EQ(s->get<std::string>("harness_default").value(), std::nullopt);
  EXPECT_TRUE(s->remove("harness_default")) << "removing a missing key is no error";

  // Nesting, a null and keys out of alphabetical order all have to survive the trip through stored
  // text.
  json::Value rec = json::Object{{"b", 1}, {"a", json::Array{"x", nullptr}}};
  ASSERT_TRUE(s->put("sync_base:f1", rec));
  EXPECT_EQ(s->get<json::Value>("sync_base:f1").value(), rec);
  ASSERT_TRUE(s->put("local_fwd_seq:r1", std::int64_t{-7}));
  EXPECT_EQ(s->get<std::int64_t>("local_fwd_seq:r1").value(), -7);
}

TEST(StoreKv, RecordsAreStoredAsCompactTextAndReadStrictly) {
  auto s = Store::memory();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->put("sync_folder:a", Folder{"/Users/a/p", 7}));
  ASSERT_TRUE(s->put("sync_folder:b", std::vector<Folder>{{"/x", std::nullopt}}));
  ASSERT_TRUE(s->put("marked", Marked{"m"}));
  // The extra parentheses around the Folder literal are needed because the macro would otherwise
  // split its arguments at the comma inside the braces.
  EXPECT_EQ((s->get<Folder>("sync_folder:a").value()), (Folder{"/Users/a/p", 7}));
  // Reading the row as a generic json::Value exposes the keys and their order, which a typed read
  // as Folder would hide.
  EXPECT_EQ(json::to_string(*s->get<json::Value>("sync_folder:a").value()),
            "{\"path\":\"/Users/a/p\",\"limit\":7}");
  EXPECT_EQ(json::to_string(*s->get<json::Value>("sync_folder:b").value()), "[{\"path\":\"/x\"}]");
  EXPECT_EQ(json::to_string(*s->get<json::Value>("marked").value()), "{\"name\":\"m\"}")
      << "a writer's own text is stored as it is, not as a JSON string";

  // Putting a plain json::Value bypasses Folder's own writer, so a row without the required path
  // can be stored at all.
  ASSERT_TRUE(s->put("sync_folder:c", json::Value(json::Object{{"limit", 1}})));
  ASSERT_TRUE(s->put("flag", std::string("true")));
  auto missing = s->get<Folder>("sync_folder:c");
  ASSERT_FALSE(missing);
  // The position is the end of the stored text: {"limit":1} is 11 characters long, and a missing
  // field is only certain once the closing brace is reached.
  EXPECT_EQ(missing.error().display(), "missing field `path` at line 1 column 11");
  auto flag = s->get<bool>("flag");
  ASSERT_FALSE(flag);
  // The stored text is "true" with its quotes, six characters, hence column 6. A string that
  // spells a boolean is not converted to one.
  EXPECT_EQ(flag.error().display(),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

// A row that cannot be read as the asked type is an error, never "absent".
TEST(StoreKv, UndecodableRowIsAnErrorNotAbsent) {
  auto s = Store::memory();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->put("flag", true));
  EXPECT_EQ(s->get<bool>("flag").value(), true);
  EXPECT_FALSE(s->get<std::string>("flag").has_value());

  // This is 2^64 - 1, the largest unsigned value, and well above the signed maximum of
  // 9223372036854775807. It must come back exact as unsigned and fail as signed instead of
  // wrapping to -1.
  ASSERT_TRUE(s->put("limit", std::uint64_t{18446744073709551615ull}));
  EXPECT_EQ(s->get<std::uint64_t>("limit").value(), 18446744073709551615ull);
  EXPECT_FALSE(s->get<std::int64_t>("limit").has_value()) << "out of range for i64";
  ASSERT_TRUE(s->put("neg", std::int64_t{-1}));
  EXPECT_FALSE(s->get<std::uint64_t>("neg").has_value());
}

TEST(StoreKv, PrefixListingIsLiteralAndOrdered) {
  auto s = Store::memory();
  ASSERT_TRUE(s);
  // The keys go in unsorted, so the order checked below comes from the listing. If % and _ acted
  // as SQL wildcards, the prefix "a%" would also bring abc, axb and a_c, and "a_" would bring the
  // other a-keys. local_exec.grantX differs from the grant keys only where they have a dot.
  for (const char* k : {"local_exec.grant.b", "local_exec.grant.a", "local_exec.grantX",
                        "local_exec.workdir.p", "a%b", "axb", "a_c", "abc", "z", "é1", "éa"}) {
    ASSERT_TRUE(s->put(k, true));
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> keys;
  };
  // The expected order is by byte value: % sorts before _, which sorts before the lowercase
  // letters, and the dot in local_exec.grant.a sorts before the X of local_exec.grantX. The é keys
  // come last because their first byte lies above ASCII. The empty prefix lists all eleven keys.
  const Case cases[] = {
      {"", {"a%b", "a_c", "abc", "axb", "local_exec.grant.a", "local_exec.grant.b",
            "local_exec.grantX", "local_exec.workdir.p", "z", "é1", "éa"}},
      {"local_exec.grant.", {"local_exec.grant.a", "local_exec.grant.b"}},
      {"a%", {"a%b"}},
      {"a_", {"a_c"}},
      {"abcd", {}},
      {"é", {"é1", "éa"}},  // characters, not bytes: a two-byte prefix is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s->keys_with_prefix(c.prefix).value(), c.keys) << "prefix " << c.prefix;
  }
}

TEST(StoreKv, StoredTextThatIsNotOneJsonValueFails) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  {
    Store s = open_or_die(path);
    ASSERT_TRUE(s.put("n", std::int64_t{1}));
  }
  // Another writer of the file left text that holds more than one value.
  {
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    // The text starts with a valid integer, so a reader that stopped after the first value would
    // wrongly return 1.
    ASSERT_TRUE(raw->exec("UPDATE kv SET value='1 2' WHERE key='n'"));
  }
  Store s = open_or_die(path);
  auto got = s.get<std::int64_t>("n");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().display().empty());
}

TEST(StoreFile, ReopenKeepsRowsAndTightensPermissions) {
  TempDir dir;
  auto data = dir / "data";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  auto path = data / "helper.sqlite3";
  {
    // The first open creates the file. The block closes it, so the looser mode set afterwards is
    // there for the second open to correct.
    Store s = open_or_die(path);
    ASSERT_TRUE(s.put("sync_cursor:f", std::string("c1")));
    ASSERT_TRUE(s.outbox_push("s1", "r1", 0, {"t", json::Object{}, "2025-01-01T00:00:00.000Z"}));
  }
  ::chmod(path.c_str(), 0644);
  Store s = open_or_die(path);
  EXPECT_EQ(s.get<std::string>("sync_cursor:f").value(), "c1");
  EXPECT_EQ(s.outbox_count("r1", "pending").value(), 1);
  // These checks need s still open, since SQLite deletes the -wal and -shm files when the last
  // connection closes cleanly.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // The engine's companion files hold the same rows, so they are as private as the file.
  EXPECT_EQ(mode_of(data / "helper.sqlite3-wal"), 0600u);
  EXPECT_EQ(mode_of(data / "helper.sqlite3-shm"), 0600u);
}

TEST(StoreFile, MissingDirectoriesAreCreated) {
  TempDir dir;
  auto path = dir / "a" / "b" / "helper.sqlite3";
  Store s = open_or_die(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
}

TEST(StoreFile, RefusesWhatIsNotADatabase) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the store opens it.
  std::ofstream(path) << "this is not a database, just some text long enough to matter\n";
  auto s = Store::open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "file is not a database");

  // The explicit length 8 keeps the NUL and what follows it. Built from the literal alone, the
  // string would end at "bad" and be an ordinary file name.
  auto nul = Store::open(std::string("bad\0name", 8));
  EXPECT_FALSE(nul.has_value());
}

// With URI names allowed, a relative path that looks like a URI must still be a file.
TEST(StoreFile, RelativeFileColonNameIsAFileNotAUri) {
  TempDir dir;
  // Only a relative path can begin with "file:", so the test has to change the working directory.
  // That setting belongs to the whole process, which is why it is put back afterwards.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    Store s = open_or_die("file:x?mode=memory");
    ASSERT_TRUE(s.put("k", true));
  }
  std::filesystem::current_path(old);
  // Read as a URI, mode=memory would give an in-memory database and leave nothing on disk, so the
  // file's existence proves how the name was taken.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file:x?mode=memory"));
}

TEST(StoreFile, TwoStoresOnOneFileSeeEachOthersWrites) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  Store a = open_or_die(path);
  // Both stores are open before the write, so b must see a commit made after its own open.
  Store b = open_or_die(path);
  ASSERT_TRUE(a.put("k", std::string("from a")));
  EXPECT_EQ(b.get<std::string>("k").value(), "from a");
}

// A store opened while another program holds the file locked (a helper before this one still
// closing it) waits for the lock, within its bound, instead of failing at once.
TEST(StoreFile, OpenWaitsForALockHeldBriefly) {
  TempDir dir;
  auto path = dir / "helper.sqlite3";
  // A file in the rollback journal mode, so that the holder's lock covers the whole file.
  auto holder = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(holder.has_value());
  // The CREATE commits by itself before the transaction begins. In rollback mode an exclusive
  // transaction keeps out readers as well as writers, so even a first read by the store has to
  // wait.
  ASSERT_TRUE(holder->exec("CREATE TABLE other(x); BEGIN EXCLUSIVE; INSERT INTO other VALUES(1);"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // how long the other holds it
    (void)holder->exec("COMMIT");
  });
  auto opened = Store::open(path);
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  release.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(opened->put("k", std::string("v")));
}

// The engine's own mutex is off; the store's lock alone must keep concurrent users apart.
TEST(StoreThreads, ConcurrentUsersShareOneConnection) {
  Store s = std::move(*Store::memory());
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  // Sized before the threads start, with one vector for each, so no two threads touch the same
  // element and the test needs no lock of its own.
  std::vector<std::vector<std::int64_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&s, &seqs, t] {
      std::int64_t floor = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string key = "k." + std::to_string(t) + "." + std::to_string(i);
        // A failed call just ends the thread. Its vector then holds fewer than kEach numbers,
        // which the size check after the joins reports.
        if (!s.put(key, std::int64_t{i})) return;
        auto got = s.get<std::int64_t>(key);
        if (!got || *got != i) return;
        auto pushed = s.outbox_push("s", "shared-run", floor, {"t", nullptr, "x"});
        if (!pushed || pushed->refused) return;
        // The floor is the last number this thread got, often behind what the others have pushed
        // meanwhile. The store must number from the run's highest, not from the floor alone.
        floor = pushed->local_seq;
        seqs[t].push_back(floor);
        // Every tenth push acknowledges the thread's newest row, so deletes mix with inserts and a
        // deleted number must still not be given again.
        if (i % 10 == 9 && !s.outbox_ack("shared-run", {floor})) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& v : seqs) {
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kEach)) << "a thread's store call failed";
    all.insert(v.begin(), v.end());
  }
  // Six threads with 200 pushes each must leave 1200 distinct numbers; a repeat would shrink the
  // set.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach)) << "a number was given twice";
  EXPECT_EQ(s.keys_with_prefix("k.").value().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(StorePrivateDir, CreatesParentsAndRestrictsOnlyTheDirectory) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto target = dir / "p" / "data";
  ASSERT_TRUE(store::ensure_private_dir(target));
  EXPECT_EQ(mode_of(target), 0700u);
  // The mask can only be read by setting it, so it is set to 0 here and restored at once. With a
  // mask of 022, the parent is expected to have 0777 & ~022 = 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "p"), 0777u & ~mask) << "parents keep the default permissions";

  std::ofstream(dir / "file") << "x";
  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's permissions are.
  auto r = store::ensure_private_dir(dir / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(store::io_error_kind(r.error()), "not a directory");
  EXPECT_EQ(store::io_error_kind(std::make_error_code(std::errc::permission_denied)),
            "permission denied");

  // A NUL would cut the path short: nothing is made, not even the part before it.
  std::string cut = (dir / "victim").string() + std::string(1, '\0') + "/inner";
  auto refused = store::ensure_private_dir(cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(store::io_error_kind(refused.error()), "invalid input parameter");
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
  // Opening a store under such a path must refuse it too, before any directory is made.
  ASSERT_FALSE(Store::open(cut + "/helper.sqlite3").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
  // Kinds without a name of their own still read as one fixed text of ours.
  EXPECT_EQ(store::io_error_kind(std::error_code(EPROTO, std::generic_category())), "uncategorized error");
}

}  // namespace
