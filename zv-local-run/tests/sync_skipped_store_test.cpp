// Skipped paths in the store: the reported list's bounds, loading what was saved, and when an
// empty report may clear the reported flag.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "log_capture.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "sync_engine/run_types.h"
#include "sync_engine/skipped_store.h"

namespace sync_skipped {
namespace {

std::shared_ptr<store::SharedStore> memory_store() {
  return std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
}

TEST(SkippedStore, ReportListAndStoredSet) {
  SkipSet set;
  for (int i = 0; i < 150; ++i) set.insert(fmt::format("p{:03}", i), "case_collision");
  set.insert(std::string(1025, 'z'), "windows_invalid_name");
  set.insert("no_reason", "");
  testing_support::LogCapture logs("info");
  auto list = report_list(set);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().path, "p000");
  EXPECT_EQ(list.back().path, "p099");
  EXPECT_EQ(logs.count("total=150"), 1u) << logs.text();
  EXPECT_FALSE(report_field(SkipSet(), false));
  ASSERT_TRUE(report_field(SkipSet(), true));
  EXPECT_TRUE(report_field(SkipSet(), true)->empty());
  // Paths a run left out for reasons the server does not know are not reported.
  SkipSet left;
  left.insert("big.bin", "too_large");
  EXPECT_FALSE(report_field(left, false));
  ASSERT_TRUE(report_field(left, true));
  EXPECT_TRUE(report_field(left, true)->empty());

  auto store = memory_store();
  save(*store, "sf", set);
  EXPECT_EQ(load(*store, "sf").entries(), set.entries());
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->put(std::string("sync_skipped:bad"), json::Value(json::Array{json::Value("x")})));
  }
  EXPECT_TRUE(load(*store, "bad").empty());
}

TEST(SkippedStore, EmptyReportClearsTheFlagOnlyWhenNothingNewerStands) {
  const std::vector<SkippedPath> some = {SkippedPath{"a", SkipReason::CaseCollision}};
  struct Case {
    const char* name;
    bool overlap_nonempty;  // a non-empty report begins while the empty one is out
    bool empty_succeeds;
    bool flag_after;
  } cases[] = {
      {"accepted empty report", false, true, false},
      {"failed empty report", false, false, true},
      {"non-empty report in flight", true, true, true},
  };
  for (const auto& c : cases) {
    auto store = memory_store();
    SkipReport first = begin_report(*store, c.name, some);
    finish_report(*store, std::move(first), false);
    EXPECT_TRUE(reported_nonempty(*store, c.name)) << c.name;  // a failed non-empty report keeps the flag
    SkipReport empty = begin_report(*store, c.name, {});
    std::optional<SkipReport> newer;
    if (c.overlap_nonempty) newer = begin_report(*store, c.name, some);
    finish_report(*store, std::move(empty), c.empty_succeeds);
    EXPECT_EQ(reported_nonempty(*store, c.name), c.flag_after) << c.name;
    if (newer) finish_report(*store, std::move(*newer), true);
  }
}

}  // namespace
}  // namespace sync_skipped
