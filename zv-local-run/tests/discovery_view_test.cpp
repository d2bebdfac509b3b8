// The pieces under the discovery task: folding changes into the view, listing it, notices
// against the cursor, the stored cursor, mode switches and the wake check.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json/parse.h"
#include "local_exec/discovery/cursor.h"
#include "local_exec/discovery/feed.h"
#include "local_exec/discovery/strategy.h"
#include "local_exec/discovery/view.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

using discovery::ExecSessionRef;
using discovery::KvCursor;
using discovery::Metrics;
using discovery::Mode;
using discovery::MuxNotify;
using discovery::Saved;
using discovery::SessionChange;
using discovery::Src;
using discovery::View;
using discovery::WakeClock;
namespace feed = discovery::feed;
namespace view = discovery::view;

// Sets just the fields that folding looks at in these tests. Without updated the change has no
// time and can't decide which time is listed.
SessionChange fold_change(std::string id, std::string source, std::optional<std::string> state,
                          std::vector<std::string> roles, std::optional<std::string> updated = {}) {
  SessionChange c;
  c.session_id = std::move(id);
  c.source = std::move(source);
  c.state = std::move(state);
  c.roles = std::move(roles);
  c.updated_at = std::move(updated);
  return c;
}

// Writes the list as one line, such as "b[running] dispatch exec @time;", so a single comparison
// covers order, state, roles and time.
std::string listed(const View& v) {
  std::string out;
  for (const ExecSessionRef& r : view::list(v)) {
    out += r.session_id + "[" + r.state + "]";
    for (const auto& role : r.roles) out += " " + role;
    if (r.updated_at) out += " @" + *r.updated_at;
    out += ";";
  }
  return out;
}

TEST(DiscoveryView, FoldsAndLists) {
  View v;
  // Both sources send the same roles, yet each keeps only its own: session drops "dispatch", the
  // lease drops "exec". The repeated "exec" is stored once.
  view::apply(v, fold_change("b", "session", "running", {"exec", "dispatch", "exec"}));
  view::apply(v, fold_change("b", "dispatch_lease", std::nullopt, {"exec", "dispatch", "exec"}));
  EXPECT_EQ(v.session["b"].roles, std::vector<std::string>{"exec"});
  EXPECT_EQ(v.lease["b"].roles, std::vector<std::string>{"dispatch"});
  // Four cases for the list below: a deleted lease entry is still listed, an archived session
  // hides its id even with a lease, and an unknown source leaves no trace. For b the lease has no
  // state, so the session's "running" is shown.
  view::apply(v, fold_change("a", "dispatch_lease", "deleted", {"dispatch"}));
  view::apply(v, fold_change("c", "session", "archived", {"exec"}));
  view::apply(v, fold_change("c", "dispatch_lease", std::nullopt, {"dispatch"}));
  view::apply(v, fold_change("z", "other", "running", {"exec"}));
  EXPECT_EQ(listed(v), "a[deleted] dispatch;b[running] dispatch exec;");
  // A deleted session leaves both maps, also an entry only the lease source made.
  view::apply(v, fold_change("a", "session", "deleted", {}));
  EXPECT_FALSE(v.lease.contains("a"));
  SessionChange no_source = fold_change("q", "session", "running", {"exec"});
  // A change without a source can't be assigned to either map and is ignored.
  no_source.source.reset();
  view::apply(v, no_source);
  EXPECT_FALSE(v.session.contains("q"));
}

TEST(DiscoveryView, LaterUpdatedAtWins) {
  View v;
  view::apply(v, fold_change("s", "session", "running", {"exec"}, "2026-01-01T00:00:00Z"));
  // 01:00 at offset +01:00 is 00:00 UTC, so times are compared as moments. As text the lease's
  // would be the later one.
  view::apply(v, fold_change("s", "dispatch_lease", {}, {"dispatch"}, "2026-01-01T01:00:00+01:00"));
  EXPECT_EQ(listed(v), "s[running] dispatch exec @2026-01-01T00:00:00Z;");  // the same moment: session's
  // One millisecond is enough for the lease's time to win.
  view::apply(v, fold_change("s", "dispatch_lease", {}, {"dispatch"}, "2026-01-01T00:00:00.001Z"));
  EXPECT_EQ(listed(v), "s[running] dispatch exec @2026-01-01T00:00:00.001Z;");
  // A time that can't be read loses to one that can, so the lease's stays listed.
  view::apply(v, fold_change("s", "session", "running", {"exec"}, "not a time"));
  EXPECT_EQ(listed(v), "s[running] dispatch exec @2026-01-01T00:00:00.001Z;");
  // The fraction .5 means half a second and gives 1500 ms, not 1005. A time without an offset
  // names no definite moment and is refused.
  EXPECT_EQ(view::rfc3339_ms("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_FALSE(view::rfc3339_ms("2026-01-01T00:00:00"));
}

TEST(DiscoveryView, Baseline) {
  std::vector<ExecSessionRef> list(3);
  list[0].session_id = "x";
  list[1].session_id = "y";
  list[1].roles = {"other"};
  list[2].session_id = "w";
  list[2].state = "running";
  list[2].roles = {"dispatch", "mcp"};
  View v = view::baseline(list);
  // Every session goes into both maps, whatever its roles, because a full list doesn't say which
  // source an entry came from.
  EXPECT_EQ(v.session.size(), 3u);
  EXPECT_EQ(v.lease.size(), 3u);
  // An empty state in the list is stored as no state.
  EXPECT_FALSE(v.session["x"].state);
  // Without roles, x counts as exec. y has only a role that discovery doesn't handle and is not
  // listed, while w keeps both of its roles.
  EXPECT_EQ(listed(v), "w[running] dispatch mcp;x[] exec;");
}

TEST(DiscoveryFeed, ReceiveAgainstTheCursor) {
  auto notice = [](std::string text) { return MuxNotify::from_bytes(text).value(); };
  using K = feed::Outcome::Kind;
  // The notice follows on from rev 8 but the cursor is at 7, so something between is missing and a
  // pull has to fetch it.
  auto gap = feed::receive(7, notice(R"({"kind":"session_changes","rev":10,"prev_rev":8})"));
  EXPECT_EQ(gap.kind, K::Pull);
  EXPECT_TRUE(gap.gap);
  // Without prev_rev the notice can't show whether it follows on, so it makes a pull but isn't
  // counted as a gap.
  auto no_prev = feed::receive(9, notice(R"({"kind":"session_changes","rev":10})"));
  EXPECT_EQ(no_prev.kind, K::Pull);
  EXPECT_FALSE(no_prev.gap);
  // Rev 10 is already covered by cursor 10, so the notice is dropped even though its prev_rev is
  // lower.
  EXPECT_EQ(feed::receive(10, notice(R"({"kind":"session_changes","rev":10,"prev_rev":9})")).kind, K::Nothing);
  EXPECT_EQ(feed::receive(9, notice(R"({"kind":"session_changes"})")).kind, K::Pull);
  // The notice follows on exactly but brings no items, so the changes themselves must be pulled.
  EXPECT_EQ(feed::receive(9, notice(R"({"kind":"session_changes","rev":10,"prev_rev":9})")).kind, K::Pull);
  // prev_rev 8 lies below cursor 9, so nothing is missing and the items can be used. Rev 9 is
  // dropped as known, the rest are put in order of rev, and the two with rev 10 keep the order
  // they came in.
  auto apply = feed::receive(9, notice(R"({"kind":"session_changes","rev":11,"prev_rev":8,"items":[
      {"rev":11,"session_id":"b"},{"rev":9,"session_id":"old"},{"rev":10,"session_id":"a"},{"rev":10,"session_id":"a2"}]})"));
  ASSERT_EQ(apply.kind, K::Apply);
  EXPECT_EQ(apply.cursor, 11);
  std::vector<std::string> ids;
  for (auto& c : apply.changes) ids.push_back(c.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a2", "b"}));
}

TEST(DiscoveryCursor, StoresPerScopeAndForgetsOthers) {
  auto shared = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  KvCursor cursors(shared);
  {
    auto g = shared->lock();
    // An entry with no view and an unknown field still loads, as rev 7 with an empty view. One
    // without a rev is treated as if nothing were stored.
    ASSERT_TRUE(g->put("discovery.feed.a", json::parse(R"({"rev":7,"extra":1})").value()));
    ASSERT_TRUE(g->put("discovery.feed.norev", json::parse(R"({"view":{}})").value()));
    ASSERT_TRUE(g->put("other.key", json::Value(1)));
  }
  auto a = cursors.load("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rev, 7);
  EXPECT_TRUE(a->view.session.empty() && a->view.lease.empty());
  EXPECT_FALSE(cursors.load("norev"));
  EXPECT_FALSE(cursors.load("missing"));

  Saved b{12, {}};
  b.view.session["s"] = Src{"running", "p", std::nullopt, {"exec"}};
  cursors.save("b", b);
  auto back = cursors.load("b");
  ASSERT_TRUE(back);
  // The missing updated_at is left out of the JSON altogether, not written as null.
  EXPECT_EQ(back->serialize(), R"({"rev":12,"view":{"session":{"s":{"state":"running","project_id":"p","roles":["exec"]}},"lease":{}}})");

  // Only keys under the "discovery.feed." prefix are removed, including the unreadable "norev".
  // Other entries in the shared store are untouched.
  cursors.retain_only("a");
  EXPECT_TRUE(cursors.load("a"));
  EXPECT_FALSE(cursors.load("b"));
  auto g = shared->lock();
  EXPECT_EQ(g->keys_with_prefix("").value(), (std::vector<std::string>{"discovery.feed.a", "other.key"}));
}

TEST(DiscoveryMetrics, SwitchLinesAndWakeCheck) {
  testing_support::TempDir dir;
  Metrics m(dir.path());
  m.set_mode(true, "no_session_changes");
  // The mode is already long polling, so this call writes no line and its reason never appears in
  // the log.
  m.set_mode(true, "again");
  // The counters change before the switch, so its line must show the new values, while the first
  // line shows cursor -1 for no cursor.
  m.cursor = 4;
  ++m.notify_gap;
  m.set_mode(false, "session_changes");
  std::string text;
  for (auto& f : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(f.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("mode=longpoll switch from=- why=no_session_changes cursor=-1 notify_gap=0 notify_miss=0 "
                      "notify_legacy_dup=0"),
            std::string::npos);
  EXPECT_EQ(text.find("why=again"), std::string::npos);
  EXPECT_NE(text.find("mode=feed switch from=longpoll why=session_changes cursor=4 notify_gap=1"), std::string::npos);
  EXPECT_EQ(m.mode(), Mode::Feed);

  rt::ManualClock clock;
  WakeClock wake(clock);
  clock.advance(std::chrono::seconds(30));
  // Thirty seconds have passed, more than the limit of 20 s, but the wall clock has not run ahead
  // of the monotonic one. Only the difference between the two counts as a jump.
  EXPECT_FALSE(wake.jumped(std::chrono::seconds(20)));
  clock.set_now_ms(clock.now_ms() + 51'000);  // the wall clock alone moves: the computer slept
  EXPECT_TRUE(wake.jumped(std::chrono::seconds(20)));
  clock.set_now_ms(clock.now_ms() - 100'000);  // a wall clock set back counts as no time
  EXPECT_FALSE(wake.jumped(std::chrono::seconds(20)));
}

}  // namespace
