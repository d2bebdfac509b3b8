// Applying a discovery listing: the plan's rows, the resident set, parking and closing reasons,
// restarts on role changes, coalesced starts and the exec switch, against a recording service.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <set>

#include "local_exec/discovery/discovery_apply.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using desktop::ExecJob;
using desktop::MachineJob;
using desktop::Plan;
using desktop::RolesMap;
using desktop::StartJob;
using discovery::ExecSessionRef;
using Strings = std::vector<std::string>;

// By default a session is idle and has no update time, so a test names only what matters to it.
ExecSessionRef ref(std::string id, Strings roles, std::string state = "idle", std::optional<std::string> updated = {}) {
  ExecSessionRef r;
  r.session_id = std::move(id);
  r.roles = std::move(roles);
  r.state = std::move(state);
  r.updated_at = std::move(updated);
  return r;
}

constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
// Thirty minutes in milliseconds. The tests use kNow - 2 * kIdle, one hour ago, for a session that
// is clearly past the limit.
constexpr std::int64_t kIdle = 1'800'000;

struct Recorder : desktop::ApplyTarget {
  RolesMap roles;
  std::vector<desktop::ActiveChannel> channels;
  Strings standby;
  // An id can be known without a time, hence the optional value inside the map.
  std::map<std::string, std::optional<std::int64_t>> listed;
  std::map<std::string, std::int64_t> grants;
  std::set<std::string> disconnected;
  bool enabled = true;
  // Real claim bookkeeping, not a fake. It carries over from one pass to the next.
  desktop::Starts claims;
  testing_support::TempDir logs;

  std::vector<std::pair<std::string, std::string>> stops;
  Strings notices;
  Strings kept_standby;
  std::vector<std::pair<std::string, StartJob>> machine, exec;

  RolesMap listed_roles() override { return roles; }
  // Replaces the whole map, so a session that is no longer listed loses its remembered roles.
  void replace_listed_roles(RolesMap r) override { roles = std::move(r); }
  std::vector<desktop::ActiveChannel> active_channels() override { return channels; }
  Strings standby_keys_current() override { return standby; }
  void note_listed_states(const std::vector<ExecSessionRef>&) override {}
  void note_listed(const std::string& id, std::optional<std::int64_t> ms) override {
    // A listing without a time does not erase one noted earlier. It only adds the id if it was
    // unknown, which lets tests preset an old time and then list the session undated.
    if (ms || !listed.count(id)) listed[id] = ms;
  }
  std::optional<std::int64_t> listed_at(const std::string& id) override {
    // An unknown id and a known id without a time look the same to the caller.
    auto it = listed.find(id);
    return it == listed.end() ? std::nullopt : it->second;
  }
  std::optional<std::int64_t> grant_last_active(const std::string& id) override {
    auto it = grants.find(id);
    if (it == grants.end()) return std::nullopt;
    return it->second;
  }
  void prune_standby(const std::vector<ExecSessionRef>&, const Strings& keep) override { kept_standby = keep; }
  void stop_active(const std::string& id, const std::string& reason) override { stops.emplace_back(id, reason); }
  bool is_disconnected(const std::string& id) override { return disconnected.count(id) != 0; }
  bool exec_enabled() override { return enabled; }
  void notify_exec_disabled(const std::string& id) override { notices.push_back(id); }
  desktop::Starts& starts() override { return claims; }
  std::int64_t now_ms() override { return kNow; }
  std::int64_t idle_limit_ms() override { return kIdle; }
  std::optional<fs::path> log_dir() override { return logs.path(); }
  void spawn_starts(std::vector<std::pair<std::string, StartJob>> m, std::vector<std::pair<std::string, StartJob>> e,
                    std::map<std::string, bool>) override {
    // The jobs are kept but never run, so no runner ends them; pass() releases their claims
    // instead.
    machine = std::move(m);
    exec = std::move(e);
  }

  // One pass; what it stopped and started is what the next assertions look at.
  void pass(const std::vector<ExecSessionRef>& listing) {
    // Only stops and starts are reset. Notices pile up over passes, which is how a repeated notice
    // would show.
    stops.clear();
    machine.clear();
    exec.clear();
    desktop::apply_exec_sessions(*this, listing);
    // The runner of a claimed start releases the claim when it ends.
    for (auto* list : {&machine, &exec}) {
      // Without this the claim would stay taken, and a later start of the same session would be
      // queued behind it instead of reaching spawn_starts.
      for (const auto& [id, _] : *list) claims.finish(id);
    }
  }
  std::string log() const {
    std::string all;
    // Directory order is not fixed, so tests search this text for a fragment and do not rely on
    // the order of files.
    for (const auto& e : fs::directory_iterator(logs.path())) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
};

Strings ids(const std::vector<std::pair<std::string, StartJob>>& list) {
  Strings out;
  for (const auto& [id, _] : list) out.push_back(id);
  return out;
}

TEST(DiscoveryPlan, Rows) {
  struct Case {
    std::string_view what;
    std::vector<ExecSessionRef> listing;
    // The roles remembered from the pass before, compared with the listing to find a role change.
    RolesMap snapshot;
    Strings live_machine;
    // Exec sessions that already have a channel, with the roles it was opened with.
    RolesMap present;
    // Three lists in this order: machine-level starts, machine-level closes, exec starts.
    Plan want;
  };
  // A changed role set on a live machine-level session appears only as a start, and that start
  // implies the restart. A session that moves to exec appears twice, closed on the machine level
  // and started as exec. With an empty snapshot there is nothing to compare, so a live session is
  // left alone.
  const Case cases[] = {
      {"new dispatch session", {ref("d", {"dispatch"})}, {}, {}, {}, {{"d"}, {}, {}}},
      {"live, snapshot empty", {ref("d", {"dispatch", "mcp"})}, {}, {"d"}, {}, {}},
      {"live, roles changed", {ref("d", {"mcp", "dispatch"})}, {{"d", {"dispatch"}}}, {"d"}, {}, {{"d"}, {}, {}}},
      {"live, now exec", {ref("d", {"dispatch", "exec"})}, {{"d", {"dispatch"}}}, {"d"}, {}, {{}, {"d"}, {"d"}}},
      {"live, gone", {ref("d", {"dispatch"}, "archived")}, {}, {"d"}, {}, {{}, {"d"}, {}}},
      {"new exec, unknown roles count as exec", {ref("e", {"Exec"})}, {}, {}, {}, {{}, {}, {"e"}}},
      {"present with the same roles", {ref("e", {"exec"})}, {}, {}, {{"e", {"exec"}}}, {}},
      {"present, roles grew", {ref("e", {"exec", "mcp"})}, {{"e", {"exec"}}}, {}, {{"e", {"exec"}}},
       {{}, {}, {"e"}}},
      {"gone exec not wanted", {ref("e", {"exec"}, "deleted")}, {}, {}, {}, {}},
      {"later duplicate wins", {ref("x", {"exec"}), ref("x", {"mcp"})}, {}, {}, {}, {{"x"}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::plan(c.listing, c.snapshot, c.live_machine, c.present), c.want) << c.what;
  }
  const std::vector<ExecSessionRef> listing{ref("a", {"exec"}), ref("g", {"mcp"}, "archived"), ref("m", {"mcp"})};
  // The reason follows from the listing alone: "a" now has the exec role and comes back on its own
  // channel, "g" is archived, "m" is still listed without exec. An id that is not listed at all
  // counts as parked, not as gone.
  EXPECT_EQ(desktop::close_machine_reason(listing, "a"), "restarting");
  EXPECT_EQ(desktop::close_machine_reason(listing, "g"), "session_gone");
  EXPECT_EQ(desktop::close_machine_reason(listing, "m"), "parked");
  EXPECT_EQ(desktop::close_machine_reason(listing, "unlisted"), "parked");
}

TEST(DiscoveryResident, BusyThenDispatchThenNewest) {
  // The predicate decides whether an idle session may stay. These two stand for the extremes.
  auto always = [](const std::string&) { return true; };
  auto never = [](const std::string&) { return false; };
  const std::vector<ExecSessionRef> listing{
      ref("idle-new", {"exec"}, "idle", "2027-01-15T07:59:00Z"),
      ref("busy-old", {"exec"}, "waiting", "2027-01-01T00:00:00Z"),
      ref("busy-new", {"exec"}, "running", "2027-01-15T07:00:00Z"),
      ref("busy-undated", {"exec"}, "queued"),
      ref("dispatch", {"exec", "dispatch"}, "idle"),
      ref("mcp-only", {"mcp"}, "running"),
      ref("gone", {"exec"}, "archived"),
  };
  // The three busy sessions lead, newest first, with the undated one last among them. The idle
  // dispatch session follows, then the plain idle one, although its time is the latest of all.
  // Without the exec role even a running session is left out, and so is an archived one.
  EXPECT_EQ(desktop::resident::keep_exec(listing, always, 32),
            (Strings{"busy-new", "busy-old", "busy-undated", "dispatch", "idle-new"}));
  // Only "idle-new" depends on the predicate. Busy and dispatch sessions stay without it.
  EXPECT_EQ(desktop::resident::keep_exec(listing, never, 32),
            (Strings{"busy-new", "busy-old", "busy-undated", "dispatch"}));
  // The limit cuts the ordered list from the end, so even a dispatch session goes before a busy
  // one does.
  EXPECT_EQ(desktop::resident::keep_exec(listing, always, 2), (Strings{"busy-new", "busy-old"}));
}

TEST(DiscoveryApply, MachineLevelChannelsFollowTheirRoles) {
  Recorder r;
  r.pass({ref("d", {"dispatch"})});
  ASSERT_EQ(ids(r.machine), Strings{"d"});
  const auto& job = std::get<MachineJob>(r.machine[0].second);
  EXPECT_EQ(job.roles, Strings{"dispatch"});
  EXPECT_FALSE(job.restart);
  // The pass stored the listed roles; the next one compares against them.
  EXPECT_EQ(r.roles, (RolesMap{{"d", {"dispatch"}}}));

  // The recorder opens no channel for a recorded job, so the test declares "d" live by hand.
  r.channels = {{"d", true, false}};
  r.pass({ref("d", {"dispatch"})});
  EXPECT_TRUE(r.stops.empty());
  EXPECT_TRUE(r.machine.empty());

  r.pass({ref("d", {"dispatch", "mcp"})});
  // A role change closes the channel and starts it again in the same pass, with restart set and
  // the new roles in the job.
  EXPECT_EQ(r.stops, (std::vector<std::pair<std::string, std::string>>{{"d", "restarting"}}));
  ASSERT_EQ(ids(r.machine), Strings{"d"});
  EXPECT_TRUE(std::get<MachineJob>(r.machine[0].second).restart);
  EXPECT_EQ(std::get<MachineJob>(r.machine[0].second).roles, (Strings{"dispatch", "mcp"}));

  struct Case {
    std::vector<ExecSessionRef> listing;
    std::string reason;
  };
  const Case closes[] = {{{}, "parked"},
                         {{ref("d", {"dispatch"}, "archived")}, "session_gone"},
                         {{ref("d", {"dispatch", "exec"})}, "restarting"}};
  for (const auto& c : closes) {
    // Each pass overwrites the remembered roles, so they are set again for every row. The channel
    // of "d" stays live throughout.
    r.roles = {{"d", {"dispatch", "mcp"}}};
    r.pass(c.listing);
    EXPECT_EQ(r.stops, (std::vector<std::pair<std::string, std::string>>{{"d", c.reason}})) << c.reason;
  }
  // Refers to the last row, since every pass clears the exec list first.
  EXPECT_EQ(ids(r.exec), Strings{"d"}) << "listed with exec, the session gets its own channel";
  r.pass({});
  EXPECT_TRUE(r.roles.empty());
}

TEST(DiscoveryApply, AtMostThirtyTwoResidentTheRestParked) {
  Recorder r;
  std::vector<ExecSessionRef> listing;
  // The update minute rises with the number, so s39 is the newest. With 40 busy sessions and room
  // for 32, the oldest eight, s00 to s07, have to go.
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    listing.push_back(ref(id, {"exec"}, "running", fmt::format("2027-01-15T07:{:02}:00Z", i)));
    r.channels.push_back({id, false, false});
  }
  r.pass(listing);
  // An assert, because the loop below indexes the first eight entries.
  ASSERT_EQ(r.stops.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.stops[i], (std::pair<std::string, std::string>{fmt::format("s{:02}", i), "parked"}));
  EXPECT_EQ(r.kept_standby.size(), 32u);
  EXPECT_TRUE(r.exec.empty()) << "resident sessions keep their channels";
  // The parked_idle count takes in every session parked over the limit, here eight that are
  // running.
  EXPECT_NE(r.log().find("session=- event=discovery skipped_stale=0 parked_idle=8 resident=32"), std::string::npos)
      << r.log();
}

TEST(DiscoveryApply, StartsAreClaimedOncePerSession) {
  Recorder r;
  ASSERT_TRUE(r.claims.claim("e", ExecJob{}));  // a start of "e" still runs
  // Applied directly and not through pass(), so the claims stay exactly as the apply step left
  // them for the finish() check below.
  desktop::apply_exec_sessions(r, {ref("e", {"exec"}, "running"), ref("f", {"exec"}, "running")});
  EXPECT_EQ(ids(r.exec), Strings{"f"});
  EXPECT_NE(r.log().find("session=e event=discovery start_coalesced"), std::string::npos) << r.log();
  EXPECT_EQ(r.claims.finish("e").kind, desktop::Finish::Kind::Next) << "the pass's job is queued behind it";

  // An exec session dropped from the resident set: its running start is cancelled with "parked".
  Recorder s;
  ASSERT_TRUE(s.claims.claim("old", ExecJob{}));
  // The listing gives no time, so the one noted here, an hour old, decides. That is past the limit
  // and the session is idle, so it is not kept.
  s.listed["old"] = kNow - 2 * kIdle;
  s.pass({ref("old", {"exec"}, "idle")});
  EXPECT_TRUE(s.exec.empty());
  // No channel exists yet to be stopped, so the parking reason travels through the claim to
  // whoever finishes the start.
  auto finish = s.claims.finish("old");
  EXPECT_EQ(finish.kind, desktop::Finish::Kind::Cancelled);
  EXPECT_EQ(finish.reason, "parked");
}

TEST(DiscoveryApply, IdleDisconnectedAndSwitchedOff) {
  Recorder r;
  r.listed = {{"mcp", kNow - 2 * kIdle}, {"disp", kNow - 2 * kIdle}};
  // The listing time of "recent" is an hour old, but its grant was active one second ago, and the
  // later activity keeps it resident.
  r.grants = {{"recent", kNow - 1000}};
  r.listed["recent"] = kNow - 2 * kIdle;
  r.disconnected = {"user-off"};
  r.pass({ref("mcp", {"mcp"}), ref("disp", {"dispatch"}), ref("recent", {"exec"}), ref("user-off", {"exec"}, "running")});
  EXPECT_EQ(ids(r.machine), Strings{"disp"}) << "an idle MCP-only session is not started";
  EXPECT_EQ(ids(r.exec), Strings{"recent"}) << "a grant's recent activity counts; a disconnected session never starts";
  // The skipped one is "mcp". The two residents are the exec sessions "recent" and "user-off": the
  // disconnected one still counts as resident although it is not started.
  EXPECT_NE(r.log().find("skipped_stale=1 parked_idle=0 resident=2"), std::string::npos) << r.log();

  Recorder off;
  off.enabled = false;
  off.pass({ref("e", {"exec"}, "running")});
  off.pass({ref("e", {"exec"}, "running")});
  // Two passes over the same running session give one notice, so the user is not told again on
  // every listing.
  EXPECT_EQ(off.notices, Strings{"e"});
  EXPECT_TRUE(off.exec.empty());
}

TEST(DiscoveryApply, PacedStartsRunMachineLevelFirst) {
  rt::Runtime rt(1, 1);
  rt.start();
  // This clock moves only when told to, and nothing here advances it. A start that waited for its
  // delay would keep block_on from returning.
  auto clock = std::make_shared<rt::ManualClock>();
  auto order = std::make_shared<Strings>();
  auto run_start = [order](std::string id, StartJob) -> boost::asio::awaitable<void> {
    order->push_back(id);
    co_return;
  };
  // Busy sessions and single-item lists start without a delay: no clock advance is needed.
  rt::block_on(desktop::run_paced_starts({{"m", MachineJob{}}}, {{"a", ExecJob{}}, {"b", ExecJob{}}},
                                         {{"a", true}, {"b", true}}, 4, std::chrono::seconds(2),
                                         [] { return 1.0; }, run_start, *clock));
  // The machine-level start comes before both exec starts, which keep their given order.
  EXPECT_EQ(*order, (Strings{"m", "a", "b"}));
}

}  // namespace
