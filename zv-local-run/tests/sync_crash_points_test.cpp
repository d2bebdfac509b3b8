// Every path that moves a user's version, stopped at each of its steps in turn as a kill stops
// it (a child process that dies by SIGKILL at the step), then started again on the same folder
// and store: every version either side wrote last is at its name or in a conflict copy held for
// its report, byte for byte, and nothing of ours is left behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "editor_save.h"
#include "fake_runner.h"
#include "json/parse.h"
#include "store/store.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/conflict_resolution.h"
#include "sync_engine/crash_point.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/parked.h"
#include "sync_engine/replace.h"
#include "temp_dir.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::int64_t kNow = 1'741'079'100'000;  // 2025-03-04 09:05 UTC
const std::string kCopy = "n（云端冲突副本 2025-03-04 09.05）.md";

// A synced folder and the helper's store beside it, opened afresh by each process that uses them.
struct Folder {
  TempDir t;
  fs::path root = t / "f";
  Folder() { fs::create_directories(root); }
  std::shared_ptr<store::SharedStore> store() const {
    auto s = store::Store::open(t / "state.db");
    EXPECT_TRUE(s);
    return std::make_shared<store::SharedStore>(std::move(*s));
  }
  // Every file of the folder: path → content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
    }
    return out;
  }
};

// One path: what the folder holds before, the work that is killed, and what must hold after
// the next start (which settles what was parked and sweeps our leftovers first).
struct CrashPath {
  const char* name;
  std::function<void(const Folder&)> setup;
  std::function<void(const Folder&)> work;
  std::function<void(const Folder&, ParkBook& book)> check;
};

// The steps a run of the path passes, in order, on a folder of its own.
std::vector<std::string> steps_of(const CrashPath& p) {
  Folder f;
  p.setup(f);
  std::vector<std::string> seen;
  std::function<void(std::string_view)> hook = [&](std::string_view s) { seen.emplace_back(s); };
  set_crash_hook(&hook);
  p.work(f);
  set_crash_hook(nullptr);
  return seen;
}

// Runs the work in a child that kills itself at its `n`-th step; true when it died there.
bool killed_at(const CrashPath& p, const Folder& f, std::size_t n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::size_t passed = 0;
    std::function<void(std::string_view)> hook = [&](std::string_view) {
      if (passed++ == n) ::raise(SIGKILL);
    };
    set_crash_hook(&hook);
    p.work(f);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// `bytes` is at `path`, or in a local copy of it whose conflict is held for its report.
void expect_kept(const Folder& f, ParkBook& book, const std::string& path, const std::string& bytes) {
  const auto files = f.files();
  if (auto at = files.find(path); at != files.end() && at->second == bytes) return;
  for (const ConflictInfo& c : book.held()) {
    if (c.path != path || c.copy_side != "local") continue;
    if (auto copy = files.find(c.copy_path); copy != files.end() && copy->second == bytes) return;
  }
  ADD_FAILURE() << "\"" << bytes << "\" is neither at " << path << " nor in a held copy";
}

// Nothing but these names is in the folder, and each copy among them is held for its report.
void expect_only(const Folder& f, ParkBook& book, std::set<std::string> allowed_copies_of,
                 const std::set<std::string>& names) {
  std::set<std::string> held;
  for (const ConflictInfo& c : book.held()) held.insert(c.copy_path);
  for (const auto& [path, _] : f.files()) {
    if (names.contains(path)) continue;
    const bool copy = held.contains(path) && [&] {
      for (const ConflictInfo& c : book.held()) {
        if (c.copy_path == path && allowed_copies_of.contains(c.path)) return true;
      }
      return false;
    }();
    EXPECT_TRUE(copy) << "left in the folder: " << path;
  }
}

KeepName copies_of(const std::string& path) { return local_copy_names(path, conflict::CopyStamp::from_unix_ms(kNow), nullptr); }

// A received version landing over "old" at d/a.txt; `save` is what an editor saves between the
// check and the swap.
std::function<void(const Folder&)> landing(std::optional<std::string> save, bool exchange) {
  return [save, exchange](const Folder& f) {
    auto store = f.store();
    auto book = store_park_book(store, "sf_1");
    auto dir = TargetDir::open(f.root, "d/a.txt");
    ASSERT_TRUE(dir);
    auto temp = dir->create_temp();
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->write_all("cloud"));
    ReplaceHooks hooks;
    hooks.no_exchange = !exchange;
    if (save) hooks.before = [save](int d, const std::string& n) { ASSERT_TRUE(testing_support::editor_save_at(d, n, *save)); };
    set_replace_hooks(&hooks);
    auto placed = put_in_place(*dir, *temp, sha256_of("old"), copies_of("d/a.txt"),
                               Parking{book.get(), "d/a.txt", sha256_of("cloud"), {}});
    set_replace_hooks(nullptr);
    EXPECT_TRUE(placed);
  };
}

std::function<void(const Folder&)> removal(std::optional<std::string> save) {
  return [save](const Folder& f) {
    auto store = f.store();
    auto book = store_park_book(store, "sf_1");
    auto dir = TargetDir::open(f.root, "d/a.txt");
    ASSERT_TRUE(dir);
    ReplaceHooks hooks;
    if (save) hooks.before = [save](int d, const std::string& n) { ASSERT_TRUE(testing_support::editor_save_at(d, n, *save)); };
    set_replace_hooks(&hooks);
    auto removed = remove_checked(*dir, sha256_of("old"), copies_of("d/a.txt"), Parking{book.get(), "d/a.txt", {}, {}});
    set_replace_hooks(nullptr);
    EXPECT_TRUE(removed);
  };
}

conflicts::ConflictRecord record_of(const Folder& f, std::string side) {
  return conflicts::ConflictRecord{"sf_1", "n.md", kCopy, std::move(side), f.root, *json::parse(R"({"conflict_id":"cf_1"})")};
}

std::function<void(const Folder&)> choice(std::string side, std::string which) {
  return [side, which](const Folder& f) {
    auto store = f.store();
    (void)conflicts::apply_choice(*store, record_of(f, side), which, false);
  };
}

// After the start, the same choice again completes it: `path` ends as `at_path`, the copy goes.
std::function<void(const Folder&, ParkBook&)> retried(std::string side, std::string which, std::string at_path) {
  return [side, which, at_path](const Folder& f, ParkBook& book) {
    auto store = f.store();
    auto r = conflicts::apply_choice(*store, record_of(f, side), which, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.files(), (std::map<std::string, std::string>{{"n.md", at_path}}));
    EXPECT_TRUE(book.held().empty());
  };
}

void with_old(const Folder& f) { write_file(f.root / "d/a.txt", "old"); }

void sides(const Folder& f, const std::string& at_path, const std::string& in_copy) {
  write_file(f.root / "n.md", at_path);
  write_file(f.root / kCopy, in_copy);
}

const std::vector<CrashPath>& crash_paths() {
  static const std::vector<CrashPath> paths = {
      {"landing over a save", with_old, landing("mine", true),
       [](const Folder& f, ParkBook& book) {
         expect_kept(f, book, "d/a.txt", "mine");
         expect_only(f, book, {"d/a.txt"}, {"d/a.txt"});
       }},
      {"landing over a save without the exchange", with_old, landing("mine", false),
       [](const Folder& f, ParkBook& book) {
         expect_kept(f, book, "d/a.txt", "mine");
         expect_only(f, book, {"d/a.txt"}, {"d/a.txt"});
       }},
      {"landing over the checked version", with_old, landing(std::nullopt, true),
       [](const Folder& f, ParkBook& book) {
         const auto files = f.files();
         ASSERT_EQ(files.size(), 1u);
         EXPECT_TRUE(files.at("d/a.txt") == "old" || files.at("d/a.txt") == "cloud") << files.at("d/a.txt");
         EXPECT_TRUE(book.held().empty());
       }},
      {"delete of a save", with_old, removal("mine"),
       [](const Folder& f, ParkBook& book) {
         expect_kept(f, book, "d/a.txt", "mine");
         expect_only(f, book, {"d/a.txt"}, {"d/a.txt"});
       }},
      {"delete of the checked version", with_old, removal(std::nullopt),
       [](const Folder& f, ParkBook& book) {
         const auto files = f.files();
         EXPECT_TRUE(files.empty() || files == (std::map<std::string, std::string>{{"d/a.txt", "old"}}));
         EXPECT_TRUE(book.held().empty());
       }},
      {"move", [](const Folder& f) { write_file(f.root / "a.txt", "old"); },
       [](const Folder& f) {
         auto from = TargetDir::open(f.root, "a.txt");
         auto to = TargetDir::open(f.root, "b/a.txt");
         ASSERT_TRUE(from && to);
         EXPECT_TRUE(move_checked(*from, *to, sha256_of("old")));
       },
       [](const Folder& f, ParkBook&) {
         const auto files = f.files();
         EXPECT_TRUE(files == (std::map<std::string, std::string>{{"a.txt", "old"}}) ||
                     files == (std::map<std::string, std::string>{{"b/a.txt", "old"}}));
       }},
      {"keep_cloud over a cloud copy", [](const Folder& f) { sides(f, "local", "cloud"); }, choice("cloud", "keep_cloud"),
       retried("cloud", "keep_cloud", "cloud")},
      {"keep_local over a cloud copy", [](const Folder& f) { sides(f, "local", "cloud"); }, choice("cloud", "keep_local"),
       retried("cloud", "keep_local", "local")},
      {"keep_local over a local copy", [](const Folder& f) { sides(f, "cloud", "local"); }, choice("local", "keep_local"),
       retried("local", "keep_local", "local")},
      {"keep_cloud over a local copy", [](const Folder& f) { sides(f, "cloud", "local"); }, choice("local", "keep_cloud"),
       retried("local", "keep_cloud", "cloud")},
  };
  return paths;
}

TEST(SyncCrashPoints, EveryStepOfEveryPathLosesNothing) {
  for (const CrashPath& p : crash_paths()) {
    const std::vector<std::string> steps = steps_of(p);
    ASSERT_FALSE(steps.empty()) << p.name;
    for (std::size_t n = 0; n < steps.size(); ++n) {
      SCOPED_TRACE(std::string(p.name) + ", killed at " + steps[n] + " (step " + std::to_string(n + 1) + ")");
      Folder f;
      p.setup(f);
      ASSERT_TRUE(killed_at(p, f, n));
      auto store = f.store();
      auto book = store_park_book(store, "sf_1");
      settle_parked(f.root, *book, kNow);
      sweep_leftover_temps(f.root);
      EXPECT_TRUE(book->parked().empty());
      p.check(f, *book);
    }
  }
}

// Without the exchange the name stands empty for a moment: a save made then is never taken
// for the new version, which stays unplaced, and the version that was checked goes.
TEST(SyncCrashPoints, ASaveInTheEmptiedNameIsNotTakenForTheNewVersion) {
  Folder f;
  with_old(f);
  auto store = f.store();
  auto book = store_park_book(store, "sf_1");
  auto dir = TargetDir::open(f.root, "d/a.txt");
  ASSERT_TRUE(dir);
  std::optional<Placed> placed;
  {
    auto temp = dir->create_temp();
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->write_all("cloud"));
    ReplaceHooks hooks;
    hooks.no_exchange = true;
    set_replace_hooks(&hooks);
    std::function<void(std::string_view)> save = [&](std::string_view step) {
      if (step == "replace.aside") ASSERT_TRUE(testing_support::editor_save_at(dir->fd(), "a.txt", "mine"));
    };
    set_crash_hook(&save);
    auto r = put_in_place(*dir, *temp, sha256_of("old"), copies_of("d/a.txt"), Parking{book.get(), "d/a.txt", sha256_of("cloud"), {}});
    set_crash_hook(nullptr);
    set_replace_hooks(nullptr);
    ASSERT_TRUE(r);
    placed = *r;
  }
  EXPECT_FALSE(placed->placed);
  EXPECT_EQ(placed->current, sha256_of("mine"));
  EXPECT_EQ(f.files(), (std::map<std::string, std::string>{{"d/a.txt", "mine"}}));
  EXPECT_TRUE(book->parked().empty());
}

// What the start makes of each record: our bytes and the checked version go, a user's version
// returns to a free name or else becomes a held copy, and a record that names anything but a
// park name beside its path moves nothing.
TEST(SyncCrashPoints, TheStartSettlesEachParkedVersionByWhatItHolds) {
  struct Case {
    const char* name;
    std::string at_park;                // what the park name holds; empty for nothing
    std::optional<std::string> at_name;  // what d/a.txt holds
    std::string park;                   // the record's park path; empty for a fresh park name
    std::map<std::string, std::string> after;
    std::size_t copies;
  };
  const std::string copy = *copies_of("d/a.txt")(1);
  const std::vector<Case> cases = {
      {"our bytes", "cloud", "old", "", {{"d/a.txt", "old"}}, 0},
      {"the checked version", "old", "cloud", "", {{"d/a.txt", "cloud"}}, 0},
      {"a save, name free", "mine", std::nullopt, "", {{"d/a.txt", "mine"}}, 0},
      {"a save, name taken", "mine", "cloud", "", {{"d/a.txt", "cloud"}, {"d/" + copy, "mine"}}, 1},
      {"gone already", "", "cloud", "", {{"d/a.txt", "cloud"}}, 0},
      {"not a park name", "", "cloud", "d/b.txt", {{"d/a.txt", "cloud"}, {"d/b.txt", "mine"}}, 0},
      {"in another folder", "", "cloud", "e/" + park_name(), {{"d/a.txt", "cloud"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    fs::create_directories(f.root / "d");
    const std::string park = c.park.empty() ? "d/" + park_name() : c.park;
    if (!c.at_park.empty()) write_file(f.root / park, c.at_park);
    if (c.park == "d/b.txt") write_file(f.root / "d/b.txt", "mine");
    if (c.at_name) write_file(f.root / "d/a.txt", *c.at_name);
    auto store = f.store();
    auto book = store_park_book(store, "sf_1");
    ASSERT_TRUE(book->park(Parked{park, "d/a.txt", sha256_of("cloud"), sha256_of("old"), "replace"}));
    EXPECT_EQ(settle_parked(f.root, *book, kNow), c.copies);
    EXPECT_EQ(f.files(), c.after);
    EXPECT_TRUE(book->parked().empty());
    EXPECT_EQ(book->held().size(), c.copies);
  }
}

}  // namespace
}  // namespace sync_engine
