// The inventory service in process, against the loopback fake server, with a stand-in local
// exec service and a manual clock: the policy retry pauses, project items and the selection,
// the report cap, the change and stale-folder tasks, the bridge items, extra folders and the
// sign-out that undoes a sign-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "deep_tree.h"
#include "eventually.h"
#include "fake_server.h"
#include "inventory_files.h"
#include "inventory/inventory.h"
#include "inventory/select.h"
#include "json/parse.h"
#include "json/write.h"
#include "log_capture.h"
#include "m3/m3.h"
#include "recording_clock.h"
#include "devices/devices.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"
#include "zorvick/config.h"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::RecordedRequest;
using testing_support::RecordingClock;
using testing_support::Reply;
using testing_support::TempDir;

constexpr const char* kDevice =
    R"({"device_id":"d1","client_device_id":"cd-1","name":"Box","platform":"linux","status":"active","created_at":"t"})";

using testing_support::write_file;
constexpr auto skill = testing_support::write_skill;

// The local exec service as far as the inventory drives it; every call noted.
struct FakeExec : inventory::InventoryExec, inventory::PolicyExec, local_exec::M3Target {
  // Guards log, on and resolver, which the inventory's tasks write while a test reads them. It is
  // mutable because the const readers lock it too.
  mutable std::mutex m;
  std::vector<std::string> log;
  // Empty until a machine policy has been applied, so a test can tell "not known yet" from "off".
  std::optional<bool> on;
  std::optional<local_exec::ArchiveResolver> resolver;
  std::map<std::string, fs::path> workdirs;
  std::vector<local_exec::ExtraDir> extra;

  void note(std::string s) {
    std::lock_guard lock(m);
    log.push_back(std::move(s));
  }
  // Returns a copy, so callers such as count() can walk it without holding the lock.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m);
    return log;
  }
  std::size_t count(const std::string& s) const {
    auto c = calls();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), s));
  }

  std::optional<bool> exec_enabled() const override {
    std::lock_guard lock(m);
    return on;
  }
  void set_exec_enabled(bool v) override {
    std::lock_guard lock(m);
    on = v;
  }
  void set_archive_resolver(std::optional<local_exec::ArchiveResolver> r) override {
    // Noted before the lock below is taken: note() locks the same mutex, and a std::mutex locked
    // twice by one thread does not work.
    note(r ? "resolver" : "no resolver");
    std::lock_guard lock(m);
    resolver = std::move(r);
  }
  std::optional<fs::path> project_workdir(std::string_view id) override {
    // Gives a folder only when the id is known and the folder is on disk, which is why project()
    // creates the directory as well as entering it here.
    auto it = workdirs.find(std::string(id));
    if (it == workdirs.end() || !fs::is_directory(it->second)) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> granted_sessions() override { return {}; }
  std::optional<local_exec::Grant> grant(const std::string&) override { return std::nullopt; }
  std::expected<std::pair<local_exec::ExtraDir, std::string>, local_exec::LocalExecError> add_project_extra_dir(
      const std::string&, const fs::path& path, const std::string& note_text, const fs::path&) override {
    // The source id starts empty, since the server has not named one yet; set_extra_source_id
    // fills it in later. The name is the last part of the path, "notes" for home/notes.
    local_exec::ExtraDir d{path.string(), path.filename().string(), note_text, ""};
    extra.push_back(d);
    note("add " + d.path);
    // The second value is the path's hash. The fixed "hash-1" lets ExtraFolders find it again as
    // local_path_hash in the posted body.
    return std::pair{d, std::string("hash-1")};
  }
  std::expected<void, local_exec::LocalExecError> set_extra_source_id(const std::string&, const std::string& path,
                                                                     const std::string& id) override {
    // Matched by path, the only thing that identifies an entry before it has a source id. An
    // unknown path changes nothing and still succeeds.
    for (auto& d : extra) {
      if (d.path == path) d.source_id = id;
    }
    return {};
  }
  std::expected<std::optional<local_exec::ExtraDir>, local_exec::LocalExecError> remove_project_extra_dir(
      const std::string&, const std::string& text) override {
    note("remove " + text);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // The text may be a source id or a path. An entry without an id is matched by path only, so
      // an empty text cannot hit it through its empty id.
      if ((!it->source_id.empty() && it->source_id == text) || it->path == text) {
        // Copied before the erase, which invalidates the iterator; the caller needs the whole
        // entry to be able to restore it.
        auto d = *it;
        extra.erase(it);
        return d;
      }
    }
    return std::nullopt;
  }
  void restore_project_extra_dir(const std::string&, const local_exec::ExtraDir& d) override {
    note("restore " + d.path);
    // The entry comes back with its source id, so a second removal by the same id still finds it.
    extra.push_back(d);
  }
  std::vector<local_exec::ExtraDir> project_extra_dirs(const std::string&) override { return extra; }
  void stop_discovery() override { note("stop_discovery"); }

  // The policy migration and exec channel calls from here on do nothing, as no test in this file
  // looks at them.
  std::optional<local_exec::PolicyPatch> policy_migration() override { return std::nullopt; }
  inventory::PolicyChangeCounts apply_policy_change(const local_exec::ExecPolicy&) override { return {}; }
  std::size_t stop_exec_channels(std::string_view) override { return 0; }
  void mark_migrated() override {}
  void migration_finished() override {}
  boost::asio::awaitable<void> resume_all() override { co_return; }

  // The machine id is part of the noted text, so a test can tell an installation for m1 from one
  // for m2 after another sign-in.
  void set_m3(std::optional<local_exec::M3Hook> hook) override { note(hook ? "set_m3 " + hook->machine_id : "set_m3 none"); }
  void start_discovery() override { note("start_discovery"); }
  void set_exec_records(std::shared_ptr<local_exec::ExecRecords>) override {}
};

// Every test gets a signed-in client, a registered device and an inventory over a temporary home.
// The real store, client, devices and M3 are used; only the server, the clock and the exec service
// are replaced. Tests usually change the state under lock_state(), move the clock by hand and then
// look at what the server was sent.
class InventoryService : public ::testing::Test {
 protected:
  InventoryService() : rt_(2, 1) {
    rt_.start();
    // The answers must be in place before the sign-in and registration below use the server.
    // Together they lead from device d1 to machine m1 in workspace w1. Tests replace a standing
    // answer with on(), or queue one-time answers ahead of it with push().
    server_.on("POST", "/v1/devices", Reply::json(201, kDevice));
    server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
    server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"d1","machine_id":"m1"}]})"));
    server_.on("GET", "/v1/inventory", Reply::json(200, R"({"items":[],"machines":[{"machine_id":"m1","sync_enabled":true}]})"));
    server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":1})"));
    server_.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zv_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_);
    // The token runs out an hour from now, 3,600,000 ms, far longer than a test takes.
    EXPECT_TRUE(rt::block_on(zv_->set_credentials("tok", zorvick::now_ms() + 3'600'000, "u1")));
    devices_ = devices::Devices::create(store_, "cd-1", "Box", "linux", "1.2.3");
    EXPECT_TRUE(rt::block_on(devices_->ensure_registered(zv_)));
    // M3 gets a copy of the sender and the inventory gets the original, so both write to the one
    // receiver that events() drains. The copy has to be made before tx is moved into make().
    auto [tx, rx] = rt::channel<json::Value>();
    events_ = std::move(rx);
    m3::M3Options o;
    o.clock = clock_;
    o.make_resolver = m3::server_resolvers();
    m3_ = m3::M3::create(tx, std::move(o));
    make(home(), std::move(tx));
  }
  // The inventory goes first, then the runtime stops, all before the members are destroyed. Left
  // to member order, rt_ would outlive the clock, store and client, since it is declared ahead of
  // them, and a task still running could use them after they are gone.
  ~InventoryService() override {
    inv_.reset();
    rt_.shutdown();
  }
  // Also called by a test that wants an inventory with another home; the new one replaces inv_ but
  // shares the store, client and exec service.
  void make(const fs::path& home_dir, rt::Sender<json::Value> tx) {
    // Creates the fixture's home and not home_dir, which is empty in the test without a home.
    fs::create_directories(home());
    inventory::InventoryServices s;
    s.zorvick = zv_;
    s.devices = devices_;
    s.store = store_;
    s.events = std::move(tx);
    s.m3 = m3_;
    // One FakeExec plays all three roles, so its log shows the order of calls across them.
    s.exec = exec_;
    s.policy_exec = exec_;
    s.m3_target = exec_;
    inventory::InventoryOptions o;
    o.clock = clock_;
    inv_ = inventory::Inventory::create(std::move(s), home_dir.string(), o);
  }
  fs::path home() const { return tmp_.path() / "home"; }
  // The "inventory.event" payloads so far, as text.
  std::vector<std::string> events() {
    // Draining the channel is destructive, so payloads are gathered in seen_ and each call returns
    // the full list from the start. Events of other names, which share the channel, are dropped.
    while (auto v = events_.try_pop()) {
      if (v->find("event")->as_string() == "inventory.event") seen_.push_back(json::to_string(*v->find("data")));
    }
    return seen_;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (auto& r : server_.requests()) n += (r.method == method && r.path() == path) ? 1 : 0;
    return n;
  }
  // In the order the requests arrived and whatever their method, so back() is the latest body.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (auto& r : server_.requests()) {
      if (r.path() == path) out.push_back(r.body);
    }
    return out;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test's own thread until the coroutine is done; background tasks go on by
    // themselves and need eventually().
    return rt::block_on(std::move(task));
  }
  // Everything a scan finds now is selected; the server's selection counts as merged.
  void select_all() {
    auto scan = run(inv_->scan_local());
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test carries on after a failure here.
    ASSERT_TRUE(scan);
    auto guard = run(inv_->lock_state());
    for (const auto& [key, f] : scan->found) inv_->state().selected.insert(key);
    inv_->state().selection_synced = true;
  }
  // A project "p1" with its working folder and replica "r1" on this machine.
  fs::path project() {
    fs::path root = tmp_.path() / "work" / "p1";
    fs::create_directories(root);
    exec_->workdirs["p1"] = root;
    (void)store_->lock()->put(std::string("local_exec.workdir.p1"), root.string());
    // The entry of another machine comes first, so "r1" is found only by matching machine_id m1,
    // not by taking the first replica.
    server_.on("GET", "/v1/projects/p1/replicas",
               Reply::json(200, R"({"replicas":[{"machine_id":"m9","replica_id":"x"},{"machine_id":"m1","replica_id":"r1"}]})"));
    return root;
  }

  TempDir tmp_;
  FakeServer server_;
  rt::Runtime rt_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zv_;
  std::shared_ptr<devices::Devices> devices_;
  std::shared_ptr<m3::M3> m3_;
  std::shared_ptr<FakeExec> exec_ = std::make_shared<FakeExec>();
  rt::Receiver<json::Value> events_;
  std::vector<std::string> seen_;
  std::shared_ptr<inventory::Inventory> inv_;
};

// Four fetches in all: the first at once, then one after each pause of 2, 4 and 8 seconds. The
// three queued 503 answers use up the first three, and the fourth gets the fixture's standing
// answer, exec_enabled true.
TEST_F(InventoryService, PolicyRetryPausesTwoFourEightSecondsThenStops) {
  testing_support::LogCapture log;
  const char* path = "/v1/workspaces/w1/machines/m1/policy";
  for (int i = 0; i < 3; ++i) server_.push("GET", path, Reply::json(503, R"({"code":"UNAVAILABLE"})"));
  {
    // Known ids: no M3 installation, whose policy task would fetch beside the retries.
    auto guard = run(inv_->lock_state());
    inv_->state().workspace_id = "w1";
    inv_->state().machine_id = "m1";
  }
  inv_->retry_policy();
  inv_->retry_policy();  // one task at a time
  std::size_t from = 0;
  for (std::int64_t pause : {2000, 4000, 8000}) {
    // Waits until the task really sleeps before the clock moves; an advance made earlier would not
    // count towards the pause. The index found, plus one, becomes the next starting point, so a
    // sleep already seen is not matched again.
    auto at = clock_->wait_for_sleep(pause, from);
    ASSERT_TRUE(at) << pause;
    from = *at + 1;
    clock_->advance(std::chrono::milliseconds(pause));
  }
  // The answer is applied on a runtime thread, so the value may come a little after the clock
  // moves.
  ASSERT_TRUE(eventually([&] { return exec_->exec_enabled() == true; }));
  EXPECT_EQ(count("GET", path), 4u);
  EXPECT_EQ(log.count("读机器策略失败：UNAVAILABLE"), 3u);
  // Known now: neither a retry nor an ensure asks again.
  ASSERT_TRUE(eventually([&] {
    inv_->retry_policy();
    return run(inv_->ensure_policy());
  }));
  EXPECT_EQ(count("GET", path), 4u);
}

// The ids are put in the state so that identity() could answer from memory; the missing home must
// still win, and without asking the server.
TEST_F(InventoryService, NoHomeEvenWithCachedIds) {
  auto [tx, rx] = rt::channel<json::Value>();
  // An empty path stands for no home. The fixture's inventory, made with a real one, is replaced
  // here.
  make(fs::path(), std::move(tx));
  {
    auto guard = run(inv_->lock_state());
    inv_->state().workspace_id = "w1";
    inv_->state().machine_id = "m1";
  }
  auto id = run(inv_->identity());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, "NO_HOME");
  EXPECT_EQ(count("GET", "/v1/me"), 0u);
}

TEST_F(InventoryService, ProjectItemsAreSelectedUnlessTakenOutAndReplicaIdsAreStoredOnce) {
  fs::path root = project();
  skill(root / ".claude/skills", "proj");
  skill(home() / ".claude/skills", "mine");
  // The scope names the replica, "project:r1", not the project id p1.
  const inventory::ItemKey proj{"claude_code", "skill", "project:r1", "proj"};
  const inventory::ItemKey mine{"claude_code", "skill", "user", "mine"};

  // True means the list of projects changed. The replica id is fetched on the first call and
  // stored, so the second call, and the report and scan further down, make no more requests for
  // it.
  EXPECT_TRUE(run(inv_->refresh_projects()));
  EXPECT_FALSE(run(inv_->refresh_projects()));  // the same list
  EXPECT_EQ(count("GET", "/v1/projects/p1/replicas"), 1u);
  EXPECT_EQ(inv_->ctx().projects.at(0).replica_id, "r1");

  auto report = run(inv_->report(false));
  ASSERT_TRUE(report) << report.error().message;
  // The first report is a full one although it was called with false. Its version is the
  // inventory_version from the server's answer, and its count is 1 because only the project skill
  // was selected by itself.
  EXPECT_EQ(json::to_string(*report), R"({"outcome":"reported","mode":"full","version":1,"count":1})");
  EXPECT_NE(bodies("/machine/v1/inventory").back().find(R"("scope":"project:r1","name":"proj")"), std::string::npos);
  EXPECT_EQ(bodies("/machine/v1/inventory").back().find("mine"), std::string::npos);
  // Two found, one selected: one unreported.
  EXPECT_EQ(events().front(), R"({"kind":"scan_updated","unreported":1})");
  {
    // The automatic choice is saved under the machine's id too. The two dereferences open the
    // read's result and then the stored value.
    auto guard = store_->lock();
    EXPECT_EQ(**guard->get<std::vector<inventory::ItemKey>>("inventory.selected.m1"), std::vector{proj});
  }

  // Taken out: remembered, and later scans leave it out; the user item needs an "add".
  inv_->note_selection("m1", {mine}, {proj, mine});
  {
    auto guard = run(inv_->lock_state());
    auto& st = inv_->state();
    // note_selection above only records the choice in the store; the selection in memory is
    // changed here. Both keys were found by the scan, so none is skipped.
    auto skipped = inventory::select::apply_selection(st.selected, st.found, {mine}, {proj});
    EXPECT_TRUE(skipped.empty());
  }
  auto again = run(inv_->scan_local());
  ASSERT_TRUE(again);
  {
    auto guard = run(inv_->lock_state());
    // Storing a scan is what selects new project items, so this is the step that would bring
    // "proj" back if the saved mark were ignored.
    inv_->store_scan(inv_->state(), std::move(*again));
    EXPECT_EQ(inv_->state().selected, (std::set<inventory::ItemKey>{mine}));
  }
  {
    auto guard = store_->lock();
    // "mine" was in both the added and the removed list, yet only the project item is kept as
    // taken out.
    EXPECT_EQ(**guard->get<std::vector<inventory::ItemKey>>("inventory.deselected.m1"), std::vector{proj});
  }
  // Adding it again clears the mark.
  inv_->note_selection("m1", {proj}, {});
  auto guard = store_->lock();
  // The entry is still in the store, now with an empty list.
  EXPECT_TRUE((**guard->get<std::vector<inventory::ItemKey>>("inventory.deselected.m1")).empty());
  EXPECT_EQ(count("GET", "/v1/projects/p1/replicas"), 1u);
}

// The selection after the merge is the union of the list in the store and what the server says is
// present on this machine.
TEST_F(InventoryService, TheServersPresentItemsAndTheStoredListAreMergedOnce) {
  const inventory::ItemKey stored{"claude_code", "skill", "user", "stored"};
  const inventory::ItemKey bare{"claude_code", "skill", "user", "bare"};
  (void)store_->lock()->put(std::string("inventory.selected.m1"), std::vector{stored});
  // Of the four entries only "bare" is taken: "gone" is removed, "other" belongs to m2, and the
  // last has no name and so makes no key. "bare" has neither machine_id nor status, and the lack
  // of them does not rule it out.
  server_.on("GET", "/v1/inventory",
             Reply::json(200, R"({"items":[)"
                              R"({"machine_id":"m1","status":"removed","item":{"family":"claude_code","kind":"skill","scope":"user","name":"gone"}},)"
                              R"({"machine_id":"m2","status":"present","item":{"family":"claude_code","kind":"skill","scope":"user","name":"other"}},)"
                              R"({"item":{"family":"claude_code","kind":"skill","scope":"user","name":"bare"}},)"
                              R"({"item":{"family":"claude_code","kind":"skill","scope":"user"}}]})"));
  ASSERT_TRUE(run(inv_->sync_selection("m1", std::nullopt)));
  // The second call succeeds without a request, because the first one marked the selection as
  // merged.
  ASSERT_TRUE(run(inv_->sync_selection("m1", std::nullopt)));
  EXPECT_EQ(count("GET", "/v1/inventory"), 1u);
  auto guard = run(inv_->lock_state());
  EXPECT_EQ(inv_->state().selected, (std::set<inventory::ItemKey>{bare, stored}));
}

// Two skills of one name in different families compete, and the one whose key sorts later is
// marked as shadowed. Only selected skills take part.
TEST_F(InventoryService, RowsMarkShadowsAmongSelectedSkillsAndCountSizesUpToTheLimit) {
  testing_support::write_file(home() / ".agents/skills/x/SKILL.md", "---\nname: x\ndescription: agents copy\n---\n");
  testing_support::write_file(home() / ".claude/skills/x/SKILL.md", "---\nname: x\ndescription: claude copy\n---\n");
  auto scan = run(inv_->scan_local());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->found.size(), 2u);
  std::set<inventory::ItemKey> all;
  for (const auto& [key, f] : scan->found) all.insert(key);
  auto rows = inventory::select::scan_rows(scan->found, {}, all);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].shadowed_by.empty());  // "agents" sorts first
  ASSERT_EQ(rows[1].shadowed_by.size(), 1u);
  EXPECT_EQ(rows[1].shadowed_by[0].family, "agents");
  // One of them not selected: neither shadows.
  all.erase(all.begin());
  for (const auto& row : inventory::select::scan_rows(scan->found, {}, all)) EXPECT_TRUE(row.shadowed_by.empty());

  const fs::path dir = tmp_.path() / "sized";
  // Five files of two bytes, 10 bytes in all. A followed link to f0 would make it 12.
  for (int i = 0; i < 5; ++i) testing_support::write_file(dir / ("f" + std::to_string(i)), "ab");
  fs::create_symlink(dir / "f0", dir / "link");
  // With a limit of three files the sum is 3 x 2 = 6. That holds in whatever order the folder is
  // listed, so the link must not use up one of the three.
  EXPECT_EQ(inventory::select::dir_size(dir, 3), 6u);
  EXPECT_EQ(inventory::select::dir_size(dir, 10'000), 10u);
  // A folder that is not there counts as empty instead of failing.
  EXPECT_EQ(inventory::select::dir_size(tmp_.path() / "missing", 10), 0u);
}

// Nothing is selected or reported here, so every skill found counts as unreported. The first scan
// gives 1, the second gives 1 again and sends nothing, and the third finds "b" and gives 2.
TEST_F(InventoryService, ScanUpdatedOnlyWhenTheUnreportedCountChanges) {
  skill(home() / ".claude/skills", "a");
  auto store_once = [&] {
    auto scan = run(inv_->scan_local());
    ASSERT_TRUE(scan);
    auto guard = run(inv_->lock_state());
    inv_->store_scan(inv_->state(), std::move(*scan));
  };
  store_once();
  store_once();
  skill(home() / ".claude/skills", "b");
  store_once();
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"kind":"scan_updated","unreported":1})",
                                                R"({"kind":"scan_updated","unreported":2})"}));
}

// At most 2,000 items go out, in key order, except that what a project holds never pushes the
// user's own items out, although project keys sort first.
TEST_F(InventoryService, AReportCarriesTwoThousandItemsTheUsersFirst) {
  const fs::path skills = project() / ".claude/skills";
  // 2,001 project skills and two user items make 2,003 found. The user's two go first and leave
  // 1,998 places, s0000 to s1997, so s1998, s1999 and s2000 are cut.
  for (int i = 0; i < 2001; ++i) {
    char name[8];
    // The zero padding makes the order of the names the order of the numbers, which the cut relies
    // on. "s2000" and its terminator take 6 of the 8 bytes.
    std::snprintf(name, sizeof name, "s%04d", i);
    skill(skills, name);
  }
  skill(home() / ".claude/skills", "mine");
  write_file(home() / ".claude.json", R"({"mcpServers":{"srv":{"command":"cat"}}})");
  select_all();
  auto report = run(inv_->report(true));
  ASSERT_TRUE(report);
  EXPECT_NE(json::to_string(*report).find(R"("count":2000)"), std::string::npos);
  const std::string body = bodies("/machine/v1/inventory").back();
  for (const char* kept : {R"("kind":"skill","scope":"user","name":"mine")", R"("kind":"mcp","scope":"user","name":"srv")",
                           R"("scope":"project:r1","name":"s1997")"}) {
    EXPECT_NE(body.find(kept), std::string::npos) << kept;
  }
  for (const char* cut : {R"("name":"s1998")", R"("name":"s2000")"}) EXPECT_EQ(body.find(cut), std::string::npos) << cut;
  auto guard = run(inv_->lock_state());
  // Only what was really sent is remembered as reported, so the items cut are not taken for known
  // to the server.
  EXPECT_EQ(inv_->state().reported.size(), 2000u);
  EXPECT_FALSE(inv_->state().reported.contains({"claude_code", "skill", "project:r1", "s1998"}));
  EXPECT_TRUE(inv_->state().reported.contains({"claude_code", "skill", "user", "mine"}));
}

// Changes that never stop hold a report back for the longest wait, no more.
TEST_F(InventoryService, ChangesEveryEightHundredMillisecondsStillGiveAReportAfterTenSeconds) {
  skill(home() / ".claude/skills", "w");
  select_all();
  ASSERT_TRUE(run(inv_->report(true)));
  inv_->watch();
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  std::size_t from = clock_->asked();
  std::int64_t elapsed = 0;
  // Changes come at 0, 800, 1600 and so on up to 9600 ms. Up to 8000 each asks for the full 2000
  // ms; at 8800 only 1200 are left and at 9600 only 400, so the last step is 400 and ends exactly
  // at 10,000.
  for (int i = 0; elapsed < 10'000; ++i) {
    write_file(tmp_.path() / "stage", "---\nname: w\ndescription: v" + std::to_string(i) + "\n---\n");
    // Written outside the watched folder and moved in, so the watch sees one finished file and not
    // a half-written one.
    fs::rename(tmp_.path() / "stage", home() / ".claude/skills/w/SKILL.md");
    // Each change waits the quiet period again, cut short by what is left of the ten seconds.
    auto at = clock_->wait_for_sleep(std::min<std::int64_t>(2'000, 10'000 - elapsed), from);
    ASSERT_TRUE(at) << elapsed;
    from = *at + 1;
    // The changes so far must not have led to a report, however many there were.
    EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts) << elapsed;
    const std::int64_t step = std::min<std::int64_t>(800, 10'000 - elapsed);
    clock_->advance(std::chrono::milliseconds(step));
    elapsed += step;
  }
  // All thirteen changes end in a single report.
  ASSERT_TRUE(eventually([&] { return count("POST", "/machine/v1/inventory") == posts + 1; }));
  inv_->unwatch();
}

// A folder the watch cannot cover (here one deeper than a path can name) is looked over every
// two seconds instead, which the log says once; a skill made there is reported.
TEST_F(InventoryService, FoldersTheWatchCannotCoverAreLookedOverInstead) {
  testing_support::LogCapture log("info");
  const fs::path skills = home() / ".claude/skills";
  skill(skills, "w");
  // 24 levels of 200 characters, each with a separator, are 4,824 bytes, more than the 4,096 a
  // Linux path may have.
  testing_support::make_chain(skills, 24, std::string(200, 'd'));
  select_all();
  ASSERT_TRUE(run(inv_->report(true)));
  std::size_t from = clock_->asked();  // before the change task can ask for its first look
  inv_->watch();
  // The whole skills folder is listed, not just the part that is too deep, so a skill made
  // directly in it is found by looking as well.
  ASSERT_EQ(inv_->unwatched(), std::vector<fs::path>{skills});
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  // Nothing changed: looking over costs no report.
  for (int i = 0; i < 2; ++i) {
    // Each sleep of 2000 ms is the pause before the next look. Waiting for it first makes sure the
    // look before it is over when the posts are counted.
    auto at = clock_->wait_for_sleep(2'000, from);
    ASSERT_TRUE(at);
    from = *at + 1;
    clock_->advance(std::chrono::milliseconds(2'000));
  }
  ASSERT_TRUE(clock_->wait_for_sleep(2'000, from));
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts);
  skill(skills, "made-later");
  {
    auto guard = run(inv_->lock_state());
    // A user's item is not selected by itself, so without this the new skill would be found but
    // left out of the report.
    inv_->state().selected.insert({"claude_code", "skill", "user", "made-later"});
  }
  // The next look finds it; after the quiet period the report carries it.
  for (int i = 0; i < 2 && count("POST", "/machine/v1/inventory") == posts; ++i) {
    // Taken before the clock moves, so that a sleep asked for right after the advance is not
    // missed.
    from = clock_->asked();
    clock_->advance(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(clock_->wait_for_sleep(2'000, from));
  }
  clock_->advance(std::chrono::milliseconds(2'000));
  ASSERT_TRUE(eventually([&] { return count("POST", "/machine/v1/inventory") == posts + 1; }));
  EXPECT_NE(bodies("/machine/v1/inventory").back().find(R"("name":"made-later")"), std::string::npos);
  EXPECT_EQ(log.count("文件监视数不够：监视不到的目录改为定时查看"), 1u) << log.text();
  // The watch stops before the tree is removed, so the removal is not taken for one more change.
  inv_->unwatch();
  testing_support::remove_tree(skills);
}

// Changes at 0, 1000 and 2000 ms each start the two quiet seconds again, so the report is due at
// 4000 and not at 2000.
TEST_F(InventoryService, FileChangesOneSecondApartGiveOneReportTwoSecondsAfterTheLast) {
  skill(home() / ".claude/skills", "w");
  select_all();
  ASSERT_TRUE(run(inv_->report(true)));
  inv_->watch();
  ASSERT_TRUE(inv_->watching());
  inv_->watch();  // already running: nothing new
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  std::size_t from = clock_->asked();
  for (int i = 0; i < 3; ++i) {
    // A file moved in is one event, so one signal per change.
    write_file(tmp_.path() / "stage", "---\nname: w\ndescription: v" + std::to_string(i) + "\n---\n");
    fs::rename(tmp_.path() / "stage", home() / ".claude/skills/w/SKILL.md");
    auto at = clock_->wait_for_sleep(2000, from);
    ASSERT_TRUE(at);
    from = *at + 1;
    // No advance after the third change: the clock stays at 2000 for the exact check that follows.
    if (i < 2) clock_->advance(std::chrono::milliseconds(1000));
  }
  // At 3999 ms nothing may have been sent; the one millisecond after it completes the quiet
  // period.
  clock_->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts);
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return count("POST", "/machine/v1/inventory") == posts + 1; }));
  // Only what changed is sent, since an earlier full report gave the server the rest.
  EXPECT_NE(bodies("/machine/v1/inventory").back().find(R"("mode":"delta")"), std::string::npos);
  inv_->unwatch();
  EXPECT_FALSE(inv_->watching());
}

TEST_F(InventoryService, StaleNoticesWithinAQuietSecondGiveOneReportAndRescansKeepTenSecondsApart) {
  skill(home() / ".claude/skills", "gone");
  skill(home() / ".claude/skills", "kept");
  select_all();
  ASSERT_TRUE(run(inv_->report(true)));
  // The resolver answers from the reported items, so one is made by hand with the root it will be
  // asked for. The hash is not used in this test.
  inventory::Keyed reported;
  reported[{"claude_code", "skill", "user", "gone"}] = inventory::InventoryItem{
      {"claude_code", "skill", "user", "gone"}, "~/.claude/skills/gone", "sha256:0", {}, {}, {}, {}, {}, false, {}, false, {}};
  local_exec::ArchiveResolver resolve;
  {
    auto guard = run(inv_->lock_state());
    // A state of its own, gone at the end of this block. The resolver is used long after that, so
    // it must keep what it needs from it.
    inventory::InventoryState st;
    st.reported = reported;
    resolve = inv_->resolver(st);
  }
  // A folder that still exists is no notice; one that is gone is, and its path is still given.
  auto dir = [&](const std::string& root) { return resolve(root, std::nullopt).value_or(fs::path("none")).dir; };
  EXPECT_EQ(dir("~/.claude/skills/gone"), home() / ".claude/skills/gone");
  // A root that was not reported gets no answer, whatever is on disk.
  EXPECT_FALSE(resolve("~/.claude/skills/other", std::nullopt));
  fs::remove_all(home() / ".claude/skills/gone");
  testing_support::LogCapture log;
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  std::size_t from = clock_->asked();
  // Notices at 0, 100 and 200 ms each start the quiet second again. The clock stands at 300 after
  // the loop, and the 1000 ms added next are more than enough to end it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dir("~/.claude/skills/gone"), home() / ".claude/skills/gone");
    auto at = clock_->wait_for_sleep(1000, from);
    ASSERT_TRUE(at);
    from = *at + 1;
    clock_->advance(std::chrono::milliseconds(100));
  }
  clock_->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return count("POST", "/machine/v1/inventory") == posts + 1; }));
  EXPECT_EQ(log.count("清单里的目录已不在：重扫并增量上报"), 1u);
  // The one log line carries the number of notices that were gathered into the rescan.
  EXPECT_NE(log.text().find("reports=3"), std::string::npos) << log.text();

  // Four seconds after that rescan began: the quiet second, then the rest of the ten.
  clock_->advance(std::chrono::milliseconds(4000));
  from = clock_->asked();
  resolve("~/.claude/skills/gone", std::nullopt);
  ASSERT_TRUE(clock_->wait_for_sleep(1000, from));
  clock_->advance(std::chrono::milliseconds(1000));
  // The notice came 4000 ms after the last rescan began and the quiet second makes it 5000, so
  // 5000 of the ten seconds are left to wait.
  ASSERT_TRUE(clock_->wait_for_sleep(5000, from));
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts + 1);
  clock_->advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(eventually([&] { return log.count("清单里的目录已不在：重扫并增量上报") == 2; }));
}

TEST_F(InventoryService, BridgeServesOnlyReportedEnabledMcpItemsOfAFittingScope) {
  // The args hold a number on purpose: only the strings are passed on, so ["a",1,"b"] is served as
  // "a" and "b".
  write_file(home() / ".claude.json", R"({"mcpServers":{"fs":{"command":"npx","args":["a",1,"b"]},"off":{"command":"x"}}})");
  {
    auto guard = run(inv_->lock_state());
    inv_->state().selection_synced = true;
  }
  auto scan = run(inv_->scan_local());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->found.size(), 2u);
  {
    auto guard = run(inv_->lock_state());
    for (const auto& [key, f] : scan->found) inv_->state().selected.insert(key);
  }
  ASSERT_TRUE(run(inv_->report(true)));
  // The pair reads the items M3 shares with the inventory, so this same resolver sees the later
  // changes without being made again.
  auto pair = m3::server_resolvers()(m3_->shared_items(), std::make_shared<m3::EventQueue>());
  const std::string fs_root = "~/.claude.json#/mcpServers/fs";
  // For the source "machine" the id makes no difference: "any-id" works here, and the refusals
  // below do not come from the empty one.
  auto served = pair.resolver->local_config("machine", "any-id", fs_root, std::nullopt);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->command, "npx");
  EXPECT_EQ(served->args, (std::vector<std::string>{"a", "b"}));
  struct Case {
    std::string source, root;
  };
  // The first asks for a user item as a project's, which is the wrong scope; the second names a
  // server that was not reported. Both get the same code.
  for (const Case& c : {Case{"project", fs_root}, Case{"machine", "~/.claude.json#/mcpServers/none"}}) {
    auto refused = pair.resolver->local_config(c.source, "", c.root, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "item_unavailable");
  }
  // Disabled: no longer served after the items are refreshed.
  {
    auto guard = run(inv_->lock_state());
    for (const auto& [key, item] : inv_->state().reported) {
      if (key.name == "fs") inv_->state().disabled.insert(key);
    }
    // Changing the disabled set does not reach the bridge by itself; this call publishes the items
    // again without "fs".
    inv_->refresh_mcp_items(inv_->state());
  }
  EXPECT_FALSE(pair.resolver->local_config("machine", "", fs_root, std::nullopt));
  // Signed out: nothing is served.
  run(inv_->on_signed_out());
  // Asks for "off", which was reported and not disabled despite its name, so only the sign-out can
  // be the reason it is refused.
  EXPECT_FALSE(pair.resolver->local_config("machine", "", "~/.claude.json#/mcpServers/off", std::nullopt));
}

TEST_F(InventoryService, ExtraFolders) {
  fs::path root = project();
  fs::path extra = home() / "notes";
  fs::create_directories(extra);
  // Refused by the server: the folder does not stay recorded.
  server_.push("POST", "/v1/projects/p1/sources", Reply::json(409, R"({"code":"CONFLICT"})"));
  // The folder is recorded locally first, as the request needs the hash that comes from that, and
  // is taken out again when the server refuses.
  auto refused = run(inv_->change_project_dir("p1", extra, "n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CONFLICT");
  EXPECT_TRUE(exec_->extra.empty());

  server_.on("POST", "/v1/projects/p1/sources", Reply::json(200, R"({"source_id":"s1"})"));
  auto added = run(inv_->change_project_dir("p1", extra, "n"));
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(json::to_string(*added), R"({"project_id":"p1","source_id":"s1","name":"notes","path":"~/notes","note":"n"})");
  // The server gets the hash and a display name but not the path itself.
  EXPECT_EQ(bodies("/v1/projects/p1/sources").back(),
            R"({"project_id":"p1","source":{"kind":"local_folder","local_path_hash":"hash-1",)"
            R"("local_display_name":"notes","note":"n"}})");
  // The source id from the server's answer has been written back to the local entry.
  EXPECT_EQ(json::to_string(inv_->list_dirs("p1")),
            R"({"project_id":"p1","dirs":[{"source_id":"s1","name":"notes","path":"~/notes","note":"n"}]})");

  // A server error other than 404 puts the folder back; a 404 counts as removed.
  server_.push("DELETE", "/v1/projects/p1/sources/s1", Reply::json(500, R"({"code":"BOOM"})"));
  // The local entry is removed before the server is asked, so a 500 has to put it back, still
  // under the id "s1" that the next call uses.
  EXPECT_FALSE(run(inv_->remove_project_dir("p1", "s1")));
  EXPECT_EQ(exec_->extra.size(), 1u);
  server_.push("DELETE", "/v1/projects/p1/sources/s1", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  auto removed = run(inv_->remove_project_dir("p1", "s1"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::to_string(*removed), R"({"project_id":"p1","source_id":"s1"})");
  EXPECT_TRUE(exec_->extra.empty());
  (void)root;
}

TEST_F(InventoryService, SignOutUndoesTheSignInSoTheNextOneRunsWhole) {
  skill(home() / ".claude/skills", "a");
  inv_->on_signed_in();
  // on_signed_in() only starts the work. The watch begins at the end of it, so waiting for it lets
  // the counts below be checked at once.
  ASSERT_TRUE(eventually([&] { return inv_->watching(); }));
  EXPECT_EQ(exec_->count("set_m3 m1"), 1u);
  EXPECT_EQ(exec_->count("start_discovery"), 1u);
  EXPECT_EQ(exec_->count("resolver"), 1u);

  run(inv_->on_signed_out());
  EXPECT_FALSE(inv_->watching());
  EXPECT_EQ(exec_->count("no resolver"), 1u);
  EXPECT_EQ(exec_->count("stop_discovery"), 1u);
  EXPECT_EQ(exec_->count("set_m3 none"), 1u);
  {
    auto guard = run(inv_->lock_state());
    const auto& st = inv_->state();
    EXPECT_FALSE(st.machine_id || st.workspace_id || st.version || st.sync_enabled);
    // While this flag is set a sign-in counts as done, so it must be cleared for the next one to
    // run whole.
    EXPECT_FALSE(st.signed_in_done);
    EXPECT_TRUE(st.reported.empty() && st.found.empty() && st.selected.empty());
  }

  // Another account: its own ids, M3 installed again, discovery started again, a full report.
  server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w2"})"));
  // The same device d1 is now machine m2, so an id kept from the first account would show up as m1
  // in the checks below.
  server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"d1","machine_id":"m2"}]})"));
  server_.on("GET", "/v1/inventory", Reply::json(200, R"({"items":[],"machines":[{"machine_id":"m2","sync_enabled":true}]})"));
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  inv_->on_signed_in();
  ASSERT_TRUE(eventually([&] { return inv_->watching(); }));
  EXPECT_EQ(exec_->count("set_m3 m2"), 1u);
  EXPECT_EQ(exec_->count("start_discovery"), 2u);
  // Exactly one report, and a full one: the new machine has none that a delta could build on.
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts + 1);
  EXPECT_NE(bodies("/machine/v1/inventory").back().find(R"({"machine_id":"m2","mode":"full")"), std::string::npos);
}

}  // namespace

namespace {

local_exec::McpBridgeEvent bridge_event(int n) {
  local_exec::McpBridgeEvent e;
  // The number serves as the event's identity, so the tests can see which events were dropped.
  e.stream_id = std::to_string(n);
  return e;
}

TEST(BridgeEventQueue, KeepsAThousandAndBatchesAHundred) {
  m3::EventQueue q;
  // Events 0 to 1000 are one too many, so event 0 is dropped and "1" is at the front.
  for (int i = 0; i < 1001; ++i) q.push(bridge_event(i));
  EXPECT_EQ(q.len(), 1000u);
  EXPECT_EQ(q.take_batch().front().stream_id, "1");  // the oldest went
  // The batch taken above left 900 events, which would spoil the sizes counted next.
  q.clear();
  for (int i = 0; i < 250; ++i) q.push(bridge_event(i));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(q.take_batch().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50, 0}));
  // A batch put back goes first; past a thousand its oldest events are dropped.
  for (int i = 0; i < 100; ++i) q.push(bridge_event(i));
  // The batch holds 0 to 99 and the queue then gets 100 to 1049, which is 950 events. Putting the
  // batch back makes 1,050, so the oldest 50, 0 to 49, are dropped and "50" comes first.
  auto batch = q.take_batch();
  for (int i = 100; i < 1050; ++i) q.push(bridge_event(i));
  q.requeue(std::move(batch));
  EXPECT_EQ(q.len(), 1000u);
  EXPECT_EQ(q.take_batch().front().stream_id, "50");
}

}  // namespace
