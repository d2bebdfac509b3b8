// The standby table: one live connection per session, removal only by the connection that
// owns the entry, and the pauses after the server refused standby.

#include "exec_channel_support.h"
#include "local_exec/standbys.h"

namespace exec_channel_test {
namespace {

using local_exec::Standbys;

Standbys::Conn conn(std::shared_ptr<FakeSession> s, std::string project, std::uint64_t gen = 0) {
  return Standbys::Conn{std::move(project), std::move(s), rt::CancelToken{}, gen};
}

TEST(Standbys, OneLiveEntryPerSessionAndOwnRemoval) {
  Standbys t;
  auto first = std::make_shared<FakeSession>("s");
  Standbys::Conn a = conn(first, "p", 1);
  rt::CancelToken first_token = a.cancel;
  ASSERT_TRUE(t.insert_unless_live("s", a));
  EXPECT_TRUE(t.live("s"));
  EXPECT_FALSE(t.insert_unless_live("s", conn(std::make_shared<FakeSession>("s"), "p")));  // live: kept

  first->set_state_with(local_exec::ChannelState::Stopped, "network", std::nullopt);
  EXPECT_FALSE(t.live("s"));
  auto second = std::make_shared<FakeSession>("s");
  ASSERT_TRUE(t.insert_unless_live("s", conn(second, "p", 2)));  // a stopped entry is replaced
  EXPECT_TRUE(first_token.is_cancelled());
  t.remove_if("s", first.get());  // the old task ending leaves the new entry alone
  EXPECT_TRUE(t.live("s"));

  ASSERT_TRUE(t.insert_unless_live("b", conn(std::make_shared<FakeSession>("b"), "q", 2)));
  ASSERT_TRUE(t.insert_unless_live("a", conn(std::make_shared<FakeSession>("a"), "p", 1)));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"a", "b", "s"}));
  EXPECT_EQ(t.keys_for_project("p"), (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(t.keys_with_gen(2), (std::vector<std::string>{"b", "s"}));
  t.touch_gen("a", 2);
  t.touch_gen("none", 2);
  EXPECT_EQ(t.keys_with_gen(2).size(), 3u);

  t.remove_if("s", second.get());
  EXPECT_FALSE(t.live("s"));
  EXPECT_TRUE(t.remove("a"));
  EXPECT_FALSE(t.remove("a"));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"b"}));
}

TEST(Standbys, RefusalsPauseOneProjectOrAll) {
  Standbys t;
  const std::int64_t t0 = 1000;
  t.note_end("p", "session_gone", t0);  // other ends change nothing
  EXPECT_FALSE(t.suppressed("p", t0));
  t.note_end("p", "standby_unsupported", t0);
  EXPECT_TRUE(t.suppressed("p", t0 + 599'999));
  EXPECT_FALSE(t.suppressed("q", t0 + 1));
  EXPECT_FALSE(t.suppressed("p", t0 + 600'000));
  t.note_end("p", "standby_not_echoed", t0);
  EXPECT_TRUE(t.suppressed("q", t0 + 599'999));
  EXPECT_FALSE(t.suppressed("q", t0 + 600'000));
}

TEST(Standbys, BusyStatesAreExact) {
  for (const char* s : {"queued", "running", "waiting", "starting"}) EXPECT_TRUE(standby::is_busy(s)) << s;
  for (const char* s : {"Running", "idle", "archived", ""}) EXPECT_FALSE(standby::is_busy(s)) << s;
}

}  // namespace
}  // namespace exec_channel_test
