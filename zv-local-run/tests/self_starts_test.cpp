// What the local exec service starts on its own, against the fake server as server and cloud
// runner: the throttled resumption with its skips and cap, standby connections for busy
// sessions that wait for a folder (with their retries, pauses, expiry and closes), and the
// start jobs of self-started sessions.

#include <fmt/format.h>

#include <set>

#include "device_mux/session_feed.h"
#include "devices/devices.h"
#include "exec_channel_support.h"
#include "local_exec/local_exec.h"
#include "recording_clock.h"

namespace exec_channel_test {
namespace {

using testing_support::eventually;
using testing_support::Reply;

constexpr const char* kRunning =
    R"({"session":{"state":"running","project_id":"P1","tool_exec_site":"local_device","exec_device_id":"dev-1"}})";

class SelfStarts : public ChannelFixture {
 protected:
  SelfStarts() {
    std::filesystem::create_directories(dir_.path() / "home");
    EXPECT_TRUE(store_->lock()->put("sync_device:u7", std::string("dev-1")));
    EXPECT_TRUE(store_->lock()->put("local_exec.policy_migrated", true));
    devices_ = devices::Devices::create(store_, "cd-1", "Box", "linux", "1.2.3");
    auto [tx, rx] = rt::channel<local_exec::SessionEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::make_shared<rt::Receiver<local_exec::SessionEvent>>(std::move(rx));
  }
  ~SelfStarts() override {
    if (service_) service_->stop_all_with("shutdown");
  }
  std::shared_ptr<local_exec::LocalExec> make(std::function<void(local_exec::LocalExecOptions&)> adjust = {}) {
    local_exec::LocalExecOptions o;
    o.home = dir_.path() / "home";
    o.shell = "/bin/sh";
    o.helper_version = "0.1.0+0150";
    o.channel = opt_;
    o.resume_pace = 0ms;
    if (adjust) adjust(o);
    service_ = local_exec::LocalExec::create(zorvick_, devices_, store_, dir_.path() / "chats", o, false);
    service_->set_events(events_tx_);
    return service_;
  }
  void store_grant(const std::string& id, std::optional<std::int64_t> last_active, std::optional<std::string> dead = {}) {
    local_exec::Grant g;
    g.session_id = id;
    g.project_id = "P1";
    g.roots = {};
    g.granted_at = 1;
    g.last_active_at = last_active;
    g.dead = std::move(dead);
    ASSERT_TRUE(store_->lock()->put(grants::key_grant(id), g));
  }
  // A busy session of P1 for which no folder is known here.
  void needs_folder(const std::string& id = "S1", Reply folders = Reply::json(200, R"({"folders":[]})")) {
    server_.on("GET", "/v1/sessions/" + id, Reply::json(200, kRunning));
    server_.on("GET", "/v1/sync/folders", std::move(folders));
  }
  void answer_standby_open(const std::string& id = "S1") {
    answer_open(R"(,"standby":"needs_folder")", id);
  }
  std::expected<local_exec::SessionStatus, local_exec::LocalExecError> pass(const std::string& id = "S1") {
    return rt::block_on(service_->maybe_standby(id));
  }
  std::size_t count(const std::string& method, std::string_view target_prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.target.starts_with(target_prefix);
    return n;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = events_rx_->try_pop()) out.push_back(json::to_string(e->serialize()));
    return out;
  }

  std::shared_ptr<devices::Devices> devices_;
  std::shared_ptr<local_exec::LocalExec> service_;
  rt::Sender<local_exec::SessionEvent> events_tx_;
  std::shared_ptr<rt::Receiver<local_exec::SessionEvent>> events_rx_;
};

TEST_F(SelfStarts, ResumptionIsThrottledTenSecondsByTheWallClock) {
  make();
  EXPECT_TRUE(service_->resume_all_throttled());
  ASSERT_TRUE(eventually([&] { return log_count("event=resume_all started=0 skipped_dead=0 skipped_stale=0") == 1; }));
  clock_->advance(9'999ms);
  EXPECT_FALSE(service_->resume_all_throttled());
  clock_->advance(1ms);
  EXPECT_TRUE(service_->resume_all_throttled());
  EXPECT_TRUE(eventually([&] { return log_count("event=resume_all started=0") == 2; }));
  clock_->set_now_ms(clock_->now_ms() - 60'000);  // set back: shut until 10 s past the last run
  EXPECT_FALSE(service_->resume_all_throttled());
}

TEST_F(SelfStarts, ResumptionSkipsDeadAndStaleAndTriesTheNewest32) {
  make();
  const std::int64_t now = clock_->now_ms();
  for (int i = 0; i < 40; ++i) store_grant(fmt::format("g{:02}", i), now - (i + 1) * 1000);
  store_grant("dead", now, "session_gone");
  store_grant("stale", now - 1'800'001);
  rt::block_on(service_->set_disconnected("g00", true));  // left out before anything else is counted
  {
    // Listed exec sessions without a grant are candidates too; dispatch-only ones are not.
    std::lock_guard lock(service_->listed_roles()->m);
    service_->listed_roles()->roles["L1"] = {"exec", "mcp"};
    service_->listed_roles()->roles["D1"] = {"dispatch"};
  }
  service_->note_listed("L1", now);
  EXPECT_EQ(rt::block_on(service_->resume_all()), 0u);
  EXPECT_TRUE(logged("event=resume_all started=0 skipped_dead=1 skipped_stale=9")) << log_lines().back();
  // Each of the 32 newest was looked up (the fake server knows none of them), no other.
  std::set<std::string> asked;
  for (const auto& r : server_.requests()) {
    if (r.target.starts_with("/v1/sessions/")) asked.insert(r.target.substr(13));
  }
  std::set<std::string> newest{"L1"};
  for (int i = 1; i <= 31; ++i) newest.insert(fmt::format("g{:02}", i));
  EXPECT_EQ(asked, newest);
  EXPECT_EQ(service_->grant("g01")->dead, "session_gone");

  // Execution switched off: nothing is a candidate, nothing is counted.
  service_->set_exec_enabled(false);
  EXPECT_EQ(rt::block_on(service_->resume_all()), 0u);
  EXPECT_EQ(log_count("event=resume_all started=0 skipped_dead=0 skipped_stale=0"), 1u);
}

TEST_F(SelfStarts, ResumptionWaitsForTheGrantMigration) {
  ASSERT_TRUE(store_->lock()->remove("local_exec.policy_migrated"));
  make();
  store_grant("g1", std::nullopt);
  EXPECT_EQ(rt::block_on(service_->resume_all()), 0u);
  EXPECT_TRUE(logged("event=resume_all deferred=policy_migration"));
  EXPECT_FALSE(logged("started="));
  EXPECT_EQ(count("GET", "/v1/sessions/"), 0u);
}

TEST_F(SelfStarts, BusySessionWithoutAFolderHoldsOneStandbyConnection) {
  make();
  needs_folder();
  answer_standby_open();
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "LOCAL_EXEC_NEED_FOLDER");
  std::string hello;
  auto peer = peer_past_hello(&hello);
  ASSERT_TRUE(peer);
  auto h = json::parse(hello);
  ASSERT_TRUE(h) << hello;
  EXPECT_EQ(h->find("standby")->as_string(), "needs_folder");
  EXPECT_EQ(json::to_string(*h->find("roots")), "[]");
  EXPECT_EQ(h->find("cwd"), nullptr);
  EXPECT_EQ(h->find("os")->as_string(), "linux");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"kind":"state","session_id":"S1","state":"offline","reason":"needs_folder"})"}));
  auto rows = service_->status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::to_string(rows[0].serialize()),
            R"({"session_id":"S1","scope":"project","state":"offline","reason":"needs_folder","roots":[],)"
            R"("running":0,"background":0,"requests":[]})");

  // A second pass while it lives only refreshes it.
  devices_->bump_folders_gen();
  EXPECT_FALSE(pass());
  EXPECT_EQ(log_count("event=standby start reason=needs_folder"), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(service_->standbys().keys_with_gen(devices_->folders_gen()), (std::vector<std::string>{"S1"}));

  // A listing that no longer shows it busy closes it.
  discovery::ExecSessionRef idle{"S1", "idle", {"exec"}, std::nullopt, "P1", std::nullopt};
  service_->prune_standby({idle}, {"S1"});
  EXPECT_TRUE(logged("session=S1 event=standby close reason=not_busy"));
  EXPECT_TRUE(service_->standbys().keys().empty());
  EXPECT_TRUE(eventually([&] { return next_text(*peer).starts_with("<closed"); }));
}

TEST_F(SelfStarts, ARefusalOnACachedAnswerIsRetriedAfreshOnce) {
  make();
  store_grant("S1", std::nullopt, "session_gone");
  std::filesystem::create_directories(dir_.path() / "proj");
  ASSERT_TRUE(service_->set_project_workdir("P1", dir_.path() / "proj"));
  const std::string elsewhere =
      R"({"state":"running","project_id":"P1","tool_exec_site":"local_device","exec_device_id":"dev-2"})";
  server_.push("GET", "/v1/sessions/S1", Reply::json(200, elsewhere));
  server_.push("GET", "/v1/sessions/S1", Reply::json(200, kRunning));
  auto first = pass();  // a fresh answer: not asked again
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "session executes on another device");
  EXPECT_EQ(count("GET", "/v1/sessions/S1"), 1u);
  EXPECT_EQ(service_->grant("S1")->dead, "session_gone");  // no dead reason in that refusal

  answer_open("", "S1");
  auto second = pass();  // the cached answer refused: asked afresh, started
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(count("GET", "/v1/sessions/S1"), 2u);
  EXPECT_FALSE(service_->grant("S1")->dead);
  ASSERT_TRUE(peer_past_hello());
}

TEST_F(SelfStarts, NoStandbyWhenOffOrNotBusyOrPaused) {
  {
    make([](auto& o) { o.standby = false; });
    needs_folder();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(service_->standbys().keys().empty());
  }
  make();
  server_.on("GET", "/v1/sessions/S2",
             Reply::json(200, R"({"state":"idle","project_id":"P1","tool_exec_site":"local_device","exec_device_id":"dev-1"})"));
  EXPECT_FALSE(pass("S2"));  // not busy
  server_.on("GET", "/v1/sessions/S4", Reply::json(200, kRunning));
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  service_->note_listed_states({discovery::ExecSessionRef{"S4", "idle", {"exec"}, std::nullopt, "P1", std::nullopt}});
  EXPECT_FALSE(pass("S4"));  // the listing's state wins over the server's
  EXPECT_TRUE(service_->standbys().keys().empty());
  EXPECT_EQ(count("POST", "/v1/sessions/"), 0u);

  // The server refuses standby: that project waits 600 s, others do not.
  server_.push("POST", "/v1/sessions/S1/local-exec:channel",
               Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"standby_unsupported"}})"));
  EXPECT_FALSE(pass());
  ASSERT_TRUE(eventually([&] { return logged("session=S1 event=standby end reason=standby_unsupported"); }));
  ASSERT_TRUE(eventually([&] { return service_->standbys().keys().empty(); }));
  EXPECT_FALSE(pass());
  EXPECT_EQ(log_count("event=standby start reason=needs_folder"), 1u);
  server_.on("GET", "/v1/sessions/S3",
             Reply::json(200, R"({"state":"queued","project_id":"P3","tool_exec_site":"local_device","exec_device_id":"dev-1"})"));
  answer_standby_open("S3");
  EXPECT_FALSE(pass("S3"));
  EXPECT_EQ(service_->standbys().keys(), (std::vector<std::string>{"S3"}));
  clock_->advance(600s);
  EXPECT_FALSE(pass());
  EXPECT_EQ(log_count("session=S1 event=standby start reason=needs_folder"), 2u);
}

TEST_F(SelfStarts, StandbyEndsAfterItsTimeLimit) {
  make();
  needs_folder();
  answer_standby_open();
  EXPECT_FALSE(pass());
  auto peer = peer_past_hello();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/1"})");
  clock_->advance(600s);
  EXPECT_TRUE(eventually([&] { return logged("session=S1 event=standby end reason=standby_expired"); }));
  EXPECT_TRUE(eventually([&] { return service_->standbys().keys().empty(); }));
}

TEST_F(SelfStarts, FailedLookupRetriesAfterTwoFiveAndTenSeconds) {
  auto clock = std::make_shared<testing_support::RecordingClock>();
  opt_.clock = clock;
  make();
  needs_folder("S1", Reply::json(500, R"({"code":"INTERNAL"})"));
  answer_standby_open();
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::to_string(*refused.error().details), R"({"project_id":"P1","reason":"lookup_failed"})");
  auto peer = peer_past_hello();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/1"})");  // connected: no reconnects meanwhile
  auto passes = [&] { return count("GET", "/v1/sync/folders?device_id="); };
  EXPECT_EQ(passes(), 1u);
  std::size_t from = 0;
  for (std::int64_t wait : {2'000, 5'000, 10'000}) {
    auto at = clock->wait_for_sleep(wait, from);
    ASSERT_TRUE(at) << wait;
    from = *at + 1;
    const std::size_t before = passes();
    clock->advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(passes(), before);
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return passes() == before + 1; })) << wait;
  }
  EXPECT_EQ(passes(), 4u);
}

TEST_F(SelfStarts, ChosenFolderStartsTheWaitingSessionAndClosesItsStandby) {
  make();
  needs_folder();
  answer_standby_open();
  EXPECT_FALSE(pass());
  auto standby = peer_past_hello();
  ASSERT_TRUE(standby);
  std::filesystem::create_directories(dir_.path() / "proj");
  ASSERT_TRUE(service_->set_project_workdir("P1", dir_.path() / "proj"));
  answer_open("", "S1");
  EXPECT_EQ(service_->start_standby_for_project("P1", std::string("S1")), 0u);  // the session left out
  EXPECT_EQ(service_->start_standby_for_project("P1"), 1u);
  EXPECT_TRUE(eventually([&] { return logged("session=S1 event=standby folder_chosen start"); }));
  auto real = server_.next_ws();
  ASSERT_TRUE(real);
  next_text(*real);
  auto hello = json::parse(next_text(*real));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->find("cwd")->as_string(), std::filesystem::canonical(dir_.path() / "proj").string());
  real->send_text(R"({"type":"welcome","protocol":"zv-exec/1"})");
  // The watcher looks every 20 ms of the service's clock.
  EXPECT_TRUE(eventually([&] {
    clock_->advance(20ms);
    return logged("session=S1 event=standby close reason=formal_connected");
  }));
  EXPECT_TRUE(eventually([&] { return next_text(*standby).starts_with("<closed"); }));
  EXPECT_TRUE(service_->standbys().keys().empty());
}

TEST_F(SelfStarts, StartJobsRunQueuedJobsAndReportFailedRestarts) {
  make();
  // No M3 yet: a machine-level restart fails and the desktop hears of it.
  ASSERT_TRUE(service_->starts().claim("S5", desktop::MachineJob{{"dispatch"}, std::nullopt, std::nullopt, true}));
  EXPECT_FALSE(service_->starts().claim("S5", desktop::ExecJob{false}));  // queued behind it
  server_.on("GET", "/v1/sessions/S5", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  rt::block_on(service_->run_start("S5", desktop::MachineJob{{"dispatch"}, std::nullopt, std::nullopt, true}));
  EXPECT_TRUE(logged("session=S5 event=stopped reason=open:UNAVAILABLE after=restarting"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"kind":"state","session_id":"S5","state":"stopped","reason":"open:UNAVAILABLE"})"}));
  EXPECT_EQ(count("GET", "/v1/sessions/S5"), 1u);  // the queued exec job ran after it
  EXPECT_TRUE(service_->starts().claim("S5", desktop::ExecJob{}));  // and the claim was released
}

TEST_F(SelfStarts, MachineLevelChannelsForDispatchAndMcpOnlySessions) {
  make();
  EXPECT_EQ(rt::block_on(service_->start_machine_conn("S6", {"dispatch"}, std::nullopt, std::nullopt)).error().message,
            "m3 host not ready");
  service_->set_m3(local_exec::M3Hook{"m-1", {}, {}});
  struct Case {
    std::string id;
    std::vector<std::string> roles;
    std::filesystem::path cwd;
    std::string event;
    std::string roots;
  };
  const Case cases[] = {
      {"S6_x-1", {"dispatch"}, dir_.path() / "chats" / "S6_x-1", "dispatch", "[]"},
      {"S7", {"dispatch", "exec"}, dir_.path() / "home", "mcp_only", "[]"},
  };
  for (const Case& c : cases) {
    answer_open("", c.id);
    ASSERT_TRUE(rt::block_on(service_->start_machine_conn(c.id, c.roles, "P-none", std::nullopt))) << c.id;
    auto peer = server_.next_ws();
    ASSERT_TRUE(peer) << c.id;
    next_text(*peer);
    auto hello = json::parse(next_text(*peer));
    ASSERT_TRUE(hello) << c.id;
    EXPECT_EQ(json::to_string(*hello->find("roots")), c.roots) << c.id;
    EXPECT_EQ(hello->find("cwd")->as_string(), std::filesystem::canonical(c.cwd).string()) << c.id;
    EXPECT_EQ(hello->find("machine_id")->as_string(), "m-1") << c.id;
    EXPECT_EQ(json::to_string(*hello->find("supported_protocols")), R"(["zv-exec/1","zv-exec/2"])") << c.id;
    std::string roles = "[";
    for (const auto& r : c.roles) roles += (roles.size() > 1 ? ",\"" : "\"") + r + "\"";
    EXPECT_EQ(json::to_string(*hello->find("roles")), roles + "]") << c.id;
    EXPECT_TRUE(logged("session=" + c.id + " event=" + c.event + " start")) << c.id;
    peer->send_text(R"({"type":"welcome","protocol":"zv-exec/2"})");
    ASSERT_TRUE(eventually([&] { return service_->active(c.id)->session->state().first == ChannelState::Connected; }));
  }
  // A running machine-level channel is kept; the desktop's status never lists it.
  ASSERT_TRUE(rt::block_on(service_->start_machine_conn("S7", {"mcp"}, std::nullopt, std::nullopt)));
  EXPECT_EQ(count("POST", "/v1/sessions/S7/"), 1u);
  EXPECT_TRUE(service_->status().empty());
}

}  // namespace
}  // namespace exec_channel_test
