// Showing both versions of a conflict and applying the user's choice to the folder and to the
// stored sync base.

#include <gtest/gtest.h>

#include <map>

#include "editor_save.h"
#include "json/parse.h"
#include "json/write.h"
#include "sync_engine/conflict_resolution.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/replace.h"
#include "sync_engine/state.h"
#include "temp_dir.h"

namespace conflicts {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Runs read_side, diff and apply_choice on real files in a temporary folder with an in-memory
// store. A record names the path, the copy beside it and the side that copy holds; from this diff
// decides which file to show as local and which as cloud, and apply_choice decides whether the
// copy replaces the path, is removed or stays. The stored base, which maps paths to content ids,
// is looked at where a choice must change it or must leave it alone. Refused records are checked
// to leave both folder and base untouched.
json::Value side_member(const json::Value& v, std::string_view key) { return *v.as_object().find(key); }

TEST(SyncConflictDiff, ReadsSidesWithinTheirLimit) {
  TempDir t;
  write_file(t / "long.txt", std::string(300'000, 'a'));
  // "é" (two bytes) straddles the 204,800-byte cut.
  write_file(t / "split.txt", std::string(204'799, 'a') + "é" + std::string(1000, 'b'));
  std::string zero(20'000, 'z');
  // The zero byte sits 10,000 bytes in: the file still counts as text and the byte comes back
  // inside it.
  zero[10'000] = '\0';
  write_file(t / "late-zero.txt", zero);
  // A lone 0xE9 followed by a space is not valid UTF-8, so this side is reported as binary and its
  // text as null.
  write_file(t / "latin1.txt", "caf\xe9 au lait");

  json::Value longv = read_side(t.path(), "long.txt");
  EXPECT_TRUE(side_member(longv, "truncated").as_bool());
  EXPECT_EQ(side_member(longv, "size").as_u64(), 300'000u);
  EXPECT_EQ(side_member(longv, "text").as_string().size(), 204'800u);
  // The cut backs up to a whole character: 204,800 bytes would end on the first half of the
  // two-byte letter, so 204,799 remain.
  EXPECT_EQ(side_member(read_side(t.path(), "split.txt"), "text").as_string(), std::string(204'799, 'a'));
  json::Value late = read_side(t.path(), "late-zero.txt");
  EXPECT_FALSE(side_member(late, "is_binary").as_bool());
  EXPECT_EQ(side_member(late, "text").as_string(), zero);
  json::Value latin = read_side(t.path(), "latin1.txt");
  EXPECT_TRUE(side_member(latin, "is_binary").as_bool());
  EXPECT_TRUE(side_member(latin, "text").is_null());
  const std::string unreadable = R"({"exists":false,"is_binary":false,"size":0,"truncated":false,"text":null})";
  EXPECT_EQ(json::to_string(read_side(t.path(), "missing")), unreadable);
  EXPECT_EQ(json::to_string(read_side(t.path(), "../x")), unreadable);
}

class SyncConflictResolutionTest : public ::testing::Test {
 protected:
  ConflictRecord record(std::string copy_side, std::string copy_path = "n（云端冲突副本 2025-03-04 09.05）.md") {
    return ConflictRecord{"sf_1", "n.md", std::move(copy_path), std::move(copy_side), t_.path(),
                          *json::parse(R"({"conflict_id":"cf_1"})")};
  }
  json::Value stored_base() {
    auto held = store_.lock();
    json::Object o;
    for (const auto& [path, content] : sync_live::read_base(*held, "sf_1")) o.push_back(path, content.str());
    return json::Value(std::move(o));
  }
  // A default argument cannot use a non-static member, so record spells this name out again; the
  // two must stay equal or the tests write one file and resolve another.
  std::string copy_ = "n（云端冲突副本 2025-03-04 09.05）.md";
  TempDir t_;
  store::SharedStore store_{std::move(*store::Store::memory())};
};

TEST_F(SyncConflictResolutionTest, DiffShowsBothSidesOrACloudThatIsGone) {
  write_file(t_ / "n.md", "local");
  write_file(t_ / copy_, "cloud");
  EXPECT_EQ(json::to_string(diff(record("cloud"))),
            R"({"conflict_id":"cf_1","path":"n.md","copy_path":")" + copy_ + R"(","is_binary":false,)"
            R"("local":{"exists":true,"is_binary":false,"size":5,"truncated":false,"text":"local"},)"
            R"("cloud":{"exists":true,"is_binary":false,"size":5,"truncated":false,"text":"cloud"},"cloud_unavailable":false})");
  // A local copy: the path holds the cloud version.
  json::Value swapped = diff(record("local"));
  // The text comes from the copy file, which was written with the word cloud; the words name the
  // files here, not the sides.
  EXPECT_EQ(side_member(side_member(swapped, "local"), "text").as_string(), "cloud");
  fs::remove(t_ / copy_);
  json::Value gone = diff(record("cloud"));
  EXPECT_TRUE(side_member(gone, "cloud").is_null());
  EXPECT_TRUE(side_member(gone, "cloud_unavailable").as_bool());
  EXPECT_TRUE(side_member(diff(record("cloud", "../n.md")), "cloud").is_null());
}

TEST_F(SyncConflictResolutionTest, ChoicesOnTheFiles) {
  struct Case {
    std::string side, choice, want;
    std::string path_after, copy_after;  // "-" when absent
  };
  // Keeping the side that the copy holds puts the copy over the path; keeping the other side only
  // removes the copy. For side local and keep_local the copy has the user's version, so its text,
  // cloud, ends up in n.md. keep_both and ai_merge touch neither file.
  const std::vector<Case> cases = {
      {"cloud", "keep_local", "copy_removed", "local", "-"},
      {"Cloud", "keep_local", "copy_removed", "local", "-"},
      {"cloud", "keep_cloud", "copy_applied", "cloud", "-"},
      {"local", "keep_local", "copy_applied", "cloud", "-"},
      {"local", "keep_cloud", "copy_removed", "local", "-"},
      {"cloud", "keep_both", "none", "local", "cloud"},
      {"cloud", "ai_merge", "none", "local", "cloud"},
  };
  for (const auto& c : cases) {
    write_file(t_ / "n.md", "local");
    write_file(t_ / copy_, "cloud");
    auto r = apply_choice(store_, record(c.side), c.choice, false);
    ASSERT_TRUE(r) << c.side << c.choice;
    EXPECT_EQ(*r, c.want) << c.side << c.choice;
    EXPECT_EQ(read_file(t_ / "n.md"), c.path_after) << c.side << c.choice;
    EXPECT_EQ(fs::exists(t_ / copy_) ? read_file(t_ / copy_) : "-", c.copy_after) << c.side << c.choice;
  }
  fs::remove(t_ / copy_);
  EXPECT_EQ(apply_choice(store_, record("cloud"), "keep_local", false).value(), "none");
  EXPECT_EQ(apply_choice(store_, record("local"), "keep_local", false).value(), "none");
}

// A save that lands while a choice is applied stays: over the file it goes beside the file as a
// local copy, over the copy the copy is not removed.
TEST_F(SyncConflictResolutionTest, ASaveWhileAChoiceIsAppliedStays) {
  for (const std::string choice : {"keep_cloud", "keep_local"}) {
    SCOPED_TRACE(choice);
    // The keep_cloud round leaves an extra copy with the saved text, which would satisfy the last
    // check of the next round by itself.
    for (const auto& e : fs::directory_iterator(t_.path())) fs::remove_all(e.path());
    write_file(t_ / "n.md", "local");
    write_file(t_ / copy_, "cloud");
    sync_engine::ReplaceHooks hooks;
    // The hook saves over whichever name is about to change: n.md for keep_cloud, the copy for
    // keep_local.
    hooks.before = [](int dir, const std::string& name) {
      EXPECT_TRUE(testing_support::editor_save_at(dir, name, "saved meanwhile"));
    };
    sync_engine::set_replace_hooks(&hooks);
    auto r = apply_choice(store_, record("cloud"), choice, false);
    // The hooks are a local object reached by pointer, so the pointer is cleared before the round
    // ends.
    sync_engine::set_replace_hooks(nullptr);
    if (choice == "keep_cloud") {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "copy_applied");
      EXPECT_EQ(read_file(t_ / "n.md"), "cloud");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "local file: changed");
      EXPECT_EQ(read_file(t_ / copy_), "saved meanwhile");
    }
    EXPECT_EQ(testing_support::file_contents(t_.path()).count("saved meanwhile"), 1u);
  }
}

TEST_F(SyncConflictResolutionTest, KeepCloudWithoutTheCopyMarksTheLocalFileSynced) {
  write_file(t_ / "n.md", "local");
  {
    auto held = store_.lock();
    ASSERT_TRUE(held->put(sync_live::key_base("sf_1"), *json::parse(R"({"other":"x","n.md":"old"})")));
  }
  // With no copy to apply, the hash of the local content becomes the base, so the file no longer
  // counts as a local change and the next sync can bring the cloud version.
  EXPECT_EQ(apply_choice(store_, record("cloud"), "keep_cloud", false).value(), "cloud_on_next_sync");
  // The base is written back in byte order of its paths, whatever order it was stored in.
  EXPECT_EQ(json::to_string(stored_base()), R"({"n.md":")" + sync_engine::sha256_hex("local") + R"(","other":"x"})");
  fs::remove(t_ / "n.md");
  // Now n.md is gone and the last argument is true: the answer changes and the base entry is
  // dropped, as no content is left to hash.
  EXPECT_EQ(apply_choice(store_, record("cloud"), "keep_cloud", true).value(), "cloud_requested");
  EXPECT_EQ(json::to_string(stored_base()), R"({"other":"x"})");
}

TEST_F(SyncConflictResolutionTest, RecordsWhoseCopyIsNoCopyAreRefusedWhole) {
  const std::string label = "a（云端冲突副本 2025-03-04 09.05）.txt";
  // Used as both path and copy: its name carries a valid label, yet a file cannot be its own copy.
  const std::string self = "d/x（本地冲突副本 2025-03-04 09.05）.txt";
  write_file(t_ / "d/a.txt", "a");
  write_file(t_ / "d/b.txt", "b");
  write_file(t_ / "d/a.txt.bak", "backup");
  write_file(t_ / "d/sub" / label, "labelled, one folder down");
  write_file(t_ / "d" / label, "labelled, one folder up");
  write_file(t_ / self, "itself");
  fs::create_directories(t_ / "l");
  write_file(t_ / "l/a.txt", "la");
  // The target is relative to l, so the link leads to the real d/b.txt; it is refused for being a
  // link, not for being broken.
  fs::create_symlink("../d/b.txt", t_ / "l" / label);
  {
    auto held = store_.lock();
    ASSERT_TRUE(held->put(sync_live::key_base("sf_1"), *json::parse(R"({"d/a.txt":"old"})")));
  }
  // Taken once and compared after all 32 calls (8 records, 2 sides, 2 choices), so a lasting
  // change by one of them shows at the end.
  const auto before = testing_support::file_tree(t_.path());
  const std::string base_before = json::to_string(stored_base());

  // The climbing entry resolves to the very file that is applied successfully at the end; its
  // spelling alone gets it refused.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"d/a.txt", "d/b.txt"},           // two ordinary files
      {"d/a.txt", "d/a.txt.bak"},       // an unlabelled sibling
      {"d/a.txt", "d/sub/" + label},    // a labelled copy in a subfolder
      {"d/sub/a.txt", "d/" + label},    // ... and in the parent folder
      {"d/a.txt", "d/../d/" + label},   // climbing
      {"d/a.txt", (t_ / "d/b.txt").string()},  // absolute
      {"l/a.txt", "l/" + label},        // a link
      {self, self},                     // the path itself
  };
  for (const auto& [path, copy] : records) {
    for (const char* side : {"cloud", "local"}) {
      for (const char* choice : {"keep_local", "keep_cloud"}) {
        ConflictRecord r{"sf_1", path, copy, side, t_.path(), *json::parse(R"({"conflict_id":"cf_1"})")};
        auto got = apply_choice(store_, r, choice, false);
        ASSERT_FALSE(got) << copy << " " << side << " " << choice << " gave " << *got;
        EXPECT_EQ(got.error().message(), "local file: path_refused") << copy;
        EXPECT_EQ(json::to_string(*got.error().details()), R"({"reason":"path_refused"})");
      }
      // Nor is such a file shown as the conflict's copy.
      ConflictRecord r{"sf_1", path, copy, side, t_.path(), json::Value()};
      const json::Value shown = diff(r);
      // A refused copy shows differently by side: as local it is a side that does not exist, as
      // cloud it is null.
      if (std::string_view(side) == "local") {
        EXPECT_FALSE(side_member(side_member(shown, "local"), "exists").as_bool()) << copy;
      } else {
        EXPECT_TRUE(side_member(shown, "cloud").is_null()) << copy;
      }
    }
  }
  EXPECT_EQ(testing_support::file_tree(t_.path()), before);
  EXPECT_EQ(json::to_string(stored_base()), base_before);

  // The labelled sibling still resolves.
  ConflictRecord genuine{"sf_1", "d/a.txt", "d/" + label, "cloud", t_.path(), json::Value()};
  EXPECT_EQ(apply_choice(store_, genuine, "keep_cloud", false).value(), "copy_applied");
  EXPECT_EQ(read_file(t_ / "d/a.txt"), "labelled, one folder up");
}

TEST_F(SyncConflictResolutionTest, ErrorsOfTheConflictMethods) {
  // An unknown device name is kept in the details as null, not left out.
  ConflictError other(ConflictError::OtherDevice{"dev_2", std::nullopt});
  EXPECT_EQ(other.code(), "CONFLICT_ON_OTHER_DEVICE");
  EXPECT_EQ(json::to_string(*other.details()), R"({"device_id":"dev_2","device_name":null})");
  EXPECT_EQ(ConflictError(ConflictError::NotFound{}).message(), "conflict not found on this device");
  EXPECT_FALSE(ConflictError(ConflictError::FolderNotAuthorized{}).details());
}

}  // namespace
}  // namespace conflicts
