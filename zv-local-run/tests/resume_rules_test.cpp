// The rules of the automatic resumption: which candidates may be resumed against the channel
// snapshot, the skip counts, newest first with the cap of 32, and the throttle.

#include <gtest/gtest.h>

#include <map>

#include "local_exec/session/auto_resume.h"

namespace {

using local_exec::ChannelState;

// A candidate passes when the snapshot does not know it, or when its channel is stopped for a
// reason that is not final.
TEST(ResumeRules, CandidatesAgainstTheChannelSnapshot) {
  auto_resume::Snapshot snap{
      {"connected", {ChannelState::Connected, std::nullopt}},
      {"connecting", {ChannelState::Connecting, std::nullopt}},
      {"offline", {ChannelState::Offline, "network"}},
      {"stopped", {ChannelState::Stopped, std::nullopt}},
      {"signed_out", {ChannelState::Stopped, "signed_out"}},
      {"kicked", {ChannelState::Stopped, "kicked"}},
  };
  // These five reasons rule a stopped session out, whereas signed_out, kicked and no reason at all
  // do not.
  for (const char* final_reason : {"revoked", "replaced", "session_gone", "device_revoked", "exec_site_changed"}) {
    snap.emplace(final_reason, std::pair{ChannelState::Stopped, std::optional<std::string>(final_reason)});
  }
  std::vector<std::string> list{"new",     "connected",      "connecting", "offline",  "stopped",
                                "revoked", "signed_out",     "replaced",   "kicked",   "session_gone",
                                "device_revoked", "exec_site_changed"};
  // The survivors keep the order of the list.
  EXPECT_EQ(auto_resume::resume_candidates(list, snap),
            (std::vector<std::string>{"new", "stopped", "signed_out", "kicked"}));
}

TEST(ResumeRules, SkipsAreCountedAndTheNewest32Go) {
  std::vector<std::string> list;
  std::map<std::string, std::optional<std::int64_t>> activity;
  for (int i = 0; i < 42; ++i) {
    const std::string id = "s" + std::to_string(i);
    list.push_back(id);
    // s0 and s1 have no activity; the others rise from 1002 to 1041, so a higher number is newer.
    activity[id] = i < 2 ? std::nullopt : std::optional<std::int64_t>(1000 + i);
  }
  list.push_back("dead");
  list.push_back("stale");
  std::uint32_t dead = 0;
  std::uint64_t stale = 0;
  // The callback names why an id is skipped, or returns nothing to keep it. Each reason adds to
  // its own counter and the id leaves the list.
  auto_resume::drop_skipped(
      list,
      [](const std::string& id) -> std::optional<std::string> {
        if (id == "dead" || id == "stale") return id;
        return std::nullopt;
      },
      dead, stale);
  EXPECT_EQ(dead, 1u);
  EXPECT_EQ(stale, 1u);
  ASSERT_EQ(list.size(), 42u);

  // The list is sorted and shortened in place, and the return value is how many were cut: 42 - 32
  // = 10, namely s9 down to s2 plus the two without activity.
  const std::size_t cut = auto_resume::newest_first(list, [&](const std::string& id) { return activity[id]; });
  EXPECT_EQ(cut, 10u);
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front(), "s41");
  EXPECT_EQ(list.back(), "s10");  // those without activity came last and were cut

  // Ties and sessions without activity keep their order.
  std::vector<std::string> few{"a", "b", "c", "d"};
  std::map<std::string, std::optional<std::int64_t>> t{{"a", std::nullopt}, {"b", 5}, {"c", std::nullopt}, {"d", 5}};
  // b and d tie at 5 and keep their order, then a and c follow in theirs; four are under the cap,
  // so none is cut.
  EXPECT_EQ(auto_resume::newest_first(few, [&](const std::string& id) { return t[id]; }), 0u);
  EXPECT_EQ(few, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(ResumeRules, LastActivityAndThrottle) {
  // The later of the two times counts, and a missing one leaves the other.
  EXPECT_EQ(auto_resume::last_activity(5, 9), 9);
  EXPECT_EQ(auto_resume::last_activity(9, std::nullopt), 9);
  EXPECT_EQ(auto_resume::last_activity(std::nullopt, 4), 4);
  EXPECT_FALSE(auto_resume::last_activity(std::nullopt, std::nullopt));

  const std::int64_t t = 1'700'000'000'000;
  EXPECT_TRUE(auto_resume::throttle_open(0, t));
  // The throttle opens again at exactly 10,000 ms after the last run, not one millisecond sooner.
  EXPECT_FALSE(auto_resume::throttle_open(t, t + 9'999));
  EXPECT_TRUE(auto_resume::throttle_open(t, t + 10'000));
  // The elapsed time is negative here, which counts as too soon.
  EXPECT_FALSE(auto_resume::throttle_open(t, t - 60'000));  // a clock set back
}

}  // namespace
