// The landing both sync tiers share, on a real folder: what it reports for a file placed, a
// path changed since the decision, a copy name taken meanwhile and a folder swapped for a link.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fake_runner.h"
#include "sync_engine/landing.h"
#include "temp_dir.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

TEST(SyncLanding, WhatLandingReports) {
  using K = Landing::Kind;
  const conflict::CopyStamp stamp = conflict::CopyStamp::from_unix_ms(0);
  auto copy = [&](std::uint32_t n) { return *conflict_copy("d/f.txt", conflict::CopySide::Cloud, stamp, n); };
  struct Case {
    const char* name;
    bool as_copy;
    std::function<void(const fs::path& root)> meanwhile;  // after the bytes came, before landing
    K want;
    std::string current;    // Conflict: what the path holds
    std::string landed_at;  // where the cloud's bytes stand afterwards; empty for nowhere
  };
  const std::vector<Case> cases = {
      {"placed over the version decided on", false, nullptr, K::Placed, "", "d/f.txt"},
      {"the path saved since", false, [](const fs::path& r) { write_file(r / "d/f.txt", "saved"); }, K::Conflict,
       sha256_of("saved"), ""},
      {"a copy", true, nullptr, K::Copy, "", copy(1)},
      {"its name taken since", true, [&](const fs::path& r) { write_file(r / copy(1), "someone's"); }, K::Copy, "", copy(2)},
      {"the folder swapped for a link", false,
       [](const fs::path& r) {
         fs::rename(r / "d", r / "elsewhere");
         fs::create_directory_symlink(r / "elsewhere", r / "d");
       },
       K::Invalid, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_file(t / "d/f.txt", "old");
    auto book = memory_park_book();
    In in;
    in.path = "d/f.txt";
    in.expected_sha256 = sha256_of("cloud");
    in.size = 5;
    in.stamp = stamp;
    in.seen = sha256_of("old");
    if (c.as_copy) {
      in.conflict.emplace();
      in.conflict->path = in.path;
      in.conflict->copy_path = copy(1);
      in.conflict->copy_side = "cloud";
      in.seen.reset();
    }
    auto dir = TargetDir::open(t.path(), in.destination());
    ASSERT_TRUE(dir);
    auto temp = dir->create_temp();
    ASSERT_TRUE(temp);
    in.dir.emplace(std::move(*dir));
    in.temp.emplace(std::move(*temp));
    ASSERT_TRUE(in.take("cloud"));
    ASSERT_TRUE(in.matches());
    if (c.meanwhile) c.meanwhile(t.path());
    const auto taken = [&](const std::string& p) { return fs::exists(fs::symlink_status(t / p)); };
    const Landing landed = land_file(t.path(), in, *book, taken);
    EXPECT_EQ(landed.kind, c.want);
    EXPECT_EQ(landed.current, c.current);
    if (!c.landed_at.empty()) EXPECT_EQ(read_file(t / c.landed_at), "cloud");
    if (c.as_copy) {
      EXPECT_EQ(in.destination(), c.landed_at);
      ASSERT_EQ(book->held().size(), 1u);  // only the copy that was made waits for its report
      EXPECT_EQ(book->held()[0].copy_path, c.landed_at);
    }
    if (c.want == K::Conflict) EXPECT_EQ(read_file(t / "d/f.txt"), "saved");
    if (c.want == K::Invalid) EXPECT_EQ(read_file(t / "elsewhere/f.txt"), "old");
    // Ended by the landing itself, on the thread that landed it: nothing of it is left to remove.
    EXPECT_FALSE(in.temp.has_value());
    for (const auto& e : fs::recursive_directory_iterator(t.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zv-sync-tmp-")) << e.path();
    }
  }
}

}  // namespace
}  // namespace sync_engine
