// The local exec service: options from the environment, liveness of granted sessions, the
// session look-up and its cache, the M3 hookup, and the channel tasks with how they end.

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "exec_channel_support.h"
#include "local_exec/exec/executor.h"
#include "local_exec/folders/grants.h"
#include "local_exec/local_exec.h"
#include "local_exec/policy/roots.h"
#include "local_exec/preview/preview_restarter.h"
#include "local_exec/records/exec_records.h"
#include "local_exec/session/exec_session.h"
#include "log_capture.h"
#include "proc/child.h"
#include "time/rfc3339.h"
#include "device_mux/session_feed.h"

namespace exec_channel_test {
namespace {

using testing_support::Reply;

std::string info_text(const local_exec::SessionInfo& i) {
  auto o = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
  return o(i.project_id) + " " + o(i.state) + " " + o(i.tool_execution_site) + " " + o(i.executing_device_id) + " " +
         (i.standalone ? "standalone" : "project");
}

class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalExecOptions, ReadFromTheEnvironment) {
  struct Case {
    const char* standby;
    bool on;
  };
  for (const Case& c : {Case{"OFF", false}, Case{" off ", false}, Case{"0", false}, Case{"FALSE", false},
                        Case{"no", true}, Case{"Off", true}, Case{nullptr, true}}) {
    Env e("ZV_LOCAL_EXEC_STANDBY", c.standby);
    EXPECT_EQ(local_exec::LocalExecOptions::defaults().standby, c.on) << (c.standby ? c.standby : "unset");
  }
  {
    Env e("HOME", nullptr);
    EXPECT_TRUE(local_exec::LocalExecOptions::defaults().home.empty());
  }
  Env e("HOME", "/home/u");
  auto o = local_exec::LocalExecOptions::defaults();
  EXPECT_EQ(o.home, "/home/u");
  EXPECT_FALSE(o.shell.empty());
  EXPECT_EQ(o.channel.ping_interval, 10s);
  EXPECT_EQ(o.channel.not_running_attempts, 4'294'967'295u);
  EXPECT_EQ(o.executor.kill_grace, 3s);
}

class LocalExecService : public ChannelFixture {
 protected:
  LocalExecService() {
    local_exec::LocalExecOptions o;
    o.home = dir_.path() / "home";
    o.shell = "/bin/zsh";
    o.helper_version = "0.1.0+0150";
    o.channel = opt_;
    service_ = local_exec::LocalExec::create(zorvick_, nullptr, store_, dir_.path() / "chats", o, false);
  }
  void store_grant(const std::string& id, std::optional<std::int64_t> last_active = {}) {
    local_exec::Grant g;
    g.session_id = id;
    g.roots = {"/w"};
    g.granted_at = 1;
    g.last_active_at = last_active;
    ASSERT_TRUE(store_->lock()->put(grants::key_grant(id), g));
  }
  std::string grant_text(const std::string& id) {
    auto g = store_->lock()->get<json::Value>(grants::key_grant(id));
    return g && *g ? json::to_string(**g) : "<none>";
  }
  std::shared_ptr<local_exec::LocalExec> service_;
};

TEST_F(LocalExecService, ListingsAndActivityTouchTheGrant) {
  const std::int64_t now = clock_->now_ms();
  service_->note_listed("s1", std::nullopt);
  EXPECT_FALSE(service_->listed_at("s1"));
  rt::block_on(service_->touch_active("s1"));  // no grant: nothing is created
  EXPECT_EQ(grant_text("s1"), "<none>");

  store_grant("s1", now - 1000);
  service_->note_listed("s1", now - 5000);  // older than the stored activity
  EXPECT_EQ(service_->listed_at("s1"), now - 5000);
  EXPECT_EQ(service_->grant("s1")->last_active_at, now - 1000);
  service_->note_listed("s1", now - 500);
  EXPECT_EQ(service_->grant("s1")->last_active_at, now - 500);

  store_grant("s2", now - 599'999);
  rt::block_on(service_->touch_active("s2"));  // inside the 10-minute gap
  EXPECT_EQ(service_->grant("s2")->last_active_at, now - 599'999);
  store_grant("s2", now - 600'000);
  rt::block_on(service_->touch_active("s2"));
  EXPECT_EQ(service_->grant("s2")->last_active_at, now);
}

// A discovery pass stores its listing's times before it runs, all in one write: each grant
// keeps the latest of its own activity and every time it was listed with, and a session
// without a grant gets none.
TEST_F(LocalExecService, ADiscoveryListingKeepsEachGrantsLatestActivity) {
  const std::int64_t now = clock_->now_ms();
  auto listed = [](std::string id, std::int64_t ms) {
    discovery::ExecSessionRef r;
    r.session_id = std::move(id);
    r.roles = {"exec"};
    r.updated_at = timefmt::rfc3339_millis(ms);
    return r;
  };
  store_grant("s1", now - 10'000);
  store_grant("s3");
  // Disconnected, so that the pass starts none of them.
  for (const char* id : {"s1", "s2", "s3"}) grants::write_disconnected(*store_->lock(), id, true);
  rt::block_on(service_->apply_exec_sessions(
      {listed("s1", now - 500), listed("s2", now - 10), listed("s1", now - 5000), listed("s3", now - 20)}));
  EXPECT_EQ(service_->grant("s1")->last_active_at, now - 500) << "an older listing does not undo a later one";
  EXPECT_EQ(service_->listed_at("s1"), now - 5000);
  EXPECT_EQ(grant_text("s2"), "<none>");
  EXPECT_EQ(service_->grant("s3")->last_active_at, now - 20);
}

TEST_F(LocalExecService, ResumeSkipAndDeadMarks) {
  const std::int64_t now = clock_->now_ms();
  EXPECT_FALSE(service_->resume_skip("never", now));
  store_grant("a");
  service_->note_listed("a", now - 1'800'001);
  EXPECT_EQ(service_->resume_skip("a", now), "stale");
  store_grant("b");
  service_->note_listed("b", now - 1'800'000);
  EXPECT_FALSE(service_->resume_skip("b", now));
  store_grant("c", now - 1'800'001);
  service_->note_listed("c", now - 10);  // the later of the two counts
  EXPECT_FALSE(service_->resume_skip("c", now));

  rt::block_on(service_->mark_dead("nogrant", "session_gone"));
  EXPECT_EQ(grant_text("nogrant"), "<none>");
  rt::block_on(service_->mark_dead("c", "session_archived"));
  rt::block_on(service_->mark_dead("c", "session_archived"));
  rt::block_on(service_->mark_dead("c", "session_gone"));
  EXPECT_EQ(service_->resume_skip("c", now), "dead");
  EXPECT_EQ(log_count("session=c event=grant_dead reason=session_archived"), 1u);
  EXPECT_EQ(log_count("session=c event=grant_dead reason=session_gone"), 1u);
  EXPECT_FALSE(logged("session=nogrant"));
  rt::block_on(service_->revive("c"));
  EXPECT_FALSE(service_->grant("c")->dead);

  service_->set_exec_enabled(true);
  for (const char* near : {"Exec_disabled", "exec_disable", "session_gon"}) rt::block_on(service_->on_channel_end("c", near));
  EXPECT_EQ(service_->exec_enabled(), true);
  EXPECT_FALSE(service_->grant("c")->dead);
  rt::block_on(service_->on_channel_end("c", "exec_disabled"));
  EXPECT_EQ(service_->exec_enabled(), false);
}

TEST_F(LocalExecService, RevokeEndsThePreviewServersItRestarted) {
  // Restarted previews are not in the process-group ledger: nothing but the revoke ends them.
  proc::Command c;
  c.program = "/bin/sleep";
  c.args = {"60"};
  c.out = proc::Stdio::Null;
  auto child = proc::Child::spawn(c);
  ASSERT_TRUE(child.has_value());
  const auto pid = static_cast<std::uint32_t>(child->pid());
  service_->preview_restarter()->track(local_exec::ExecLaunch{"/bin/sh", "sleep 60", "/tmp", {}, pid, false}, "s1",
                                       "me", true);
  ASSERT_TRUE(rt::block_on(service_->revoke("s1")));
  std::optional<proc::ExitStatus> ended;
  EXPECT_TRUE(testing_support::eventually([&] { return (ended = child->try_wait()).has_value(); }, 10s))
      << "the restarted preview outlived the revoke";
  if (!ended) child->signal_group(SIGKILL);
}

TEST_F(LocalExecService, SessionLookups) {
  struct Case {
    const char* body;
    const char* info;
  };
  const Case cases[] = {
      {R"({"session":{"project_id":"p","state":"running","tool_exec_site":"local_device","exec_device_id":"d1"}})",
       R"("p" "running" "local_device" "d1" project)"},
      {R"({"project_id":"p","state":""})", R"("p" - - - project)"},
      {R"({"session":"x","project_id":" p "})", R"(" p " - - - project)"},
      {R"({"session":{"project_id":" \t\u3000"}})", "- - - - standalone"},
      {R"({"session":{"project_id":"p","standalone":true}})", "- - - - standalone"},
      {R"({"session":{"project_id":"p","standalone":"true"}})", R"("p" - - - project)"},
      {R"({})", "- - - - standalone"},
  };
  for (const Case& c : cases) {
    server_.push("GET", "/v1/sessions/s1", Reply::json(200, c.body));
    auto got = rt::block_on(info::fetch_session(*service_, "s1"));
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(info_text(*got), c.info) << c.body;
  }
  // Within the time-to-live the cache answers; after forgetting, the server again.
  const std::size_t asked = server_.requests().size();
  auto cached = rt::block_on(service_->session_info("s1"));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->second);
  EXPECT_EQ(server_.requests().size(), asked);
  clock_->advance(900s);
  server_.push("GET", "/v1/sessions/s1", Reply::json(200, R"({"project_id":"q"})"));
  auto fresh = rt::block_on(service_->session_info("s1"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->second);
  EXPECT_EQ(fresh->first.project_id, "q");

  server_.push("GET", "/v1/sessions/gone", Reply::json(404, R"({"code":"NOT_FOUND","details":{"why":"deleted"}})"));
  auto gone = rt::block_on(info::fetch_session(*service_, "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "NOT_FOUND");
  EXPECT_EQ(gone.error().message, "session not found");
  EXPECT_EQ(json::to_string(*gone.error().details), R"({"why":"deleted"})");
  EXPECT_EQ(liveness::dead_reason(gone.error()), "session_gone");

  const std::size_t before = server_.requests().size();
  auto pending = rt::block_on(info::fetch_session(*service_, "pending-1"));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, "LOCAL_EXEC_PENDING");
  EXPECT_EQ(server_.requests().size(), before);
  server_.push("GET", "/v1/sessions/Pending-1", Reply::json(200, "{}"));
  EXPECT_TRUE(rt::block_on(info::fetch_session(*service_, "Pending-1")));

  local_exec::LocalExecError archived{"CONFLICT", "session archived", *json::parse(R"({"reason":"session_archived"})")};
  EXPECT_EQ(liveness::dead_reason(archived), "session_archived");
  archived.details = *json::parse(R"({"reason":"other"})");
  EXPECT_FALSE(liveness::dead_reason(archived));
}

TEST_F(LocalExecService, PolicyChangesReachTheActiveSessions) {
  auto a = std::make_shared<FakeSession>("a");
  auto b = std::make_shared<FakeSession>("b");
  rt::CancelToken ta, tb;
  service_->insert_active("a", local_exec::Active{{}, a, nullptr, ta, local_exec::Scope::Project, false});
  service_->insert_active("b", local_exec::Active{{}, b, nullptr, tb, local_exec::Scope::Project, false});
  // Inserting over an entry cancels the token of the one it replaces.
  rt::CancelToken tb2;
  service_->insert_active("b", local_exec::Active{{}, b, nullptr, tb2, local_exec::Scope::Project, false});
  EXPECT_TRUE(tb.is_cancelled());
  EXPECT_EQ(service_->offer_policy("a", local_exec::ExecPolicy{}), local_exec::PolicyOffer::Unchanged);
  EXPECT_FALSE(service_->offer_policy("none", local_exec::ExecPolicy{}));

  EXPECT_EQ(policy_live::stop_exec_channels(*service_, "exec_disabled"), 2u);
  EXPECT_TRUE(service_->active_ids().empty());
  EXPECT_TRUE(ta.is_cancelled() && tb2.is_cancelled());
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s->kills, 1);
    EXPECT_EQ(s->host_stop(), "exec_disabled");
    EXPECT_EQ(s->state(), std::make_pair(ChannelState::Stopped, std::optional<std::string>("exec_disabled")));
  }
  EXPECT_FALSE(service_->stop_session("a", "again"));
}

TEST_F(LocalExecService, RecordersForExecAndDispatchRolesOnly) {
  auto executor = local_exec::Executor::create(*local_exec::Roots::create({"/"}), "/bin/sh", {}, {});
  auto session = local_exec::ExecSession::create("s1", executor, std::nullopt, 600s, clock_);
  service_->attach_recorder(*session, {"exec"});  // no queue installed
  EXPECT_FALSE(session->recorder());
  service_->set_exec_records(local_exec::ExecRecords::create(clock_));
  service_->attach_recorder(*session, {"mcp"});
  EXPECT_FALSE(session->recorder());
  service_->attach_recorder(*session, {"mcp", "dispatch"});
  EXPECT_TRUE(session->recorder());
  service_->set_exec_records(nullptr);
  auto later = local_exec::ExecSession::create("s2", executor, std::nullopt, 600s, clock_);
  service_->attach_recorder(*later, {"exec"});
  EXPECT_FALSE(later->recorder());
}

class FakeRoots final : public local_exec::RootsHolder {
 public:
  local_exec::Roots roots() const override { return held; }
  void set_roots(local_exec::Roots r) override { held = std::move(r); }
  local_exec::Roots held = *local_exec::Roots::create({"/"});
};

class CountingMcp final : public channel::McpPort {
 public:
  // The channel calls in from the runtime's threads while the test reads.
  std::uint64_t attach(channel::Frames, std::uint64_t max, local_exec::McpTerms = {}) override {
    std::lock_guard lock(m);
    max_frame = max;
    return ++gens;
  }
  void detach(std::uint64_t g) override {
    std::lock_guard lock(m);
    detached.push_back(g);
  }
  void on_frame(const json::Value& f) override {
    std::lock_guard lock(m);
    frames.push_back(json::to_string(f));
  }
  void close_all() override { ++closes; }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(m);
    return f(*this);
  }
  std::mutex m;
  std::uint64_t gens = 0, max_frame = 0;
  std::vector<std::uint64_t> detached;
  std::vector<std::string> frames;
  std::atomic<int> closes{0};
};

TEST_F(LocalExecService, M3HookupCompletesTheHello) {
  auto exec = std::make_shared<FakeRoots>();
  channel::ChannelConfig c = config_;
  auto policy = service_->install_policy(*session_, exec, {}, c);
  EXPECT_FALSE(service_->attach_m3(*session_, policy, c));  // nothing installed: nothing changes
  EXPECT_FALSE(session_->mcp());
  EXPECT_FALSE(c.machine_id);
  EXPECT_TRUE(c.roles.empty());

  std::vector<local_exec::ExecPolicy> seen;
  local_exec::M3Hook hook;
  hook.machine_id = "m7";
  hook.new_resolver = [&] {
    return local_exec::ResolverPair{std::shared_ptr<local_exec::McpResolver>(std::shared_ptr<void>(), nullptr),
                                    [&](const local_exec::ExecPolicy& p) { seen.push_back(p); }};
  };
  service_->set_m3(hook);
  EXPECT_TRUE(service_->attach_m3(*session_, policy, c));
  EXPECT_EQ(c.machine_id, "m7");
  EXPECT_EQ(c.supported_protocols, (std::vector<std::string>{"zv-exec/1", "zv-exec/2"}));
  EXPECT_EQ(c.roles, std::vector<std::string>{"exec"});
  ASSERT_TRUE(session_->policy_hook());
  local_exec::ExecPolicy p;
  p.exec_enabled = true;
  p.exec_scope = local_exec::ExecScope::Project;
  std::filesystem::create_directories(dir_.path() / "home");
  const auto roots = session_->policy_hook()(p);  // no roots: the home folder is the primary one
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(roots, std::vector<std::string>{std::filesystem::canonical(dir_.path() / "home").string()});

  {
    std::lock_guard lock(service_->listed_roles()->m);
    service_->listed_roles()->roles["s1"] = {"dispatch", "mcp"};
  }
  service_->attach_m3(*session_, policy, c);
  EXPECT_EQ(c.roles, (std::vector<std::string>{"dispatch", "mcp"}));

  service_->set_m3(std::nullopt);
  auto later = std::make_shared<FakeSession>("s2");
  channel::ChannelConfig c2 = config_;
  EXPECT_FALSE(service_->attach_m3(*later, nullptr, c2));
  EXPECT_FALSE(later->mcp());
  EXPECT_FALSE(c2.machine_id);
}

// The policy holds from the executor's start: before M3 a sensitive path is refused in mode
// "deny" and, with no one to ask, at once in mode "confirm". M3 arriving later gives the running
// session its desktop route over the same roots.
TEST_F(LocalExecService, PolicyHoldsBeforeM3AndTheRouteComesLater) {
  const std::filesystem::path home = dir_.path() / "home";
  std::filesystem::create_directories(home / ".ssh");
  const std::filesystem::path key = std::filesystem::canonical(home) / ".ssh/id_rsa";
  const std::string refusal = "敏感位置，按本机策略拒绝访问：" + key.string();
  auto exec = std::make_shared<FakeRoots>();
  exec->held = *local_exec::Roots::create({home});
  channel::ChannelConfig c = config_;
  auto policy = service_->install_policy(*session_, exec, {home.string()}, c);
  ASSERT_TRUE(session_->policy_hook());
  EXPECT_FALSE(service_->install_policy(*session_, nullptr, {}, c)) << "no executor, nothing to apply";
  service_->insert_active("s1", local_exec::Active{{home.string()}, session_, exec, {}, local_exec::Scope::Project,
                                                   false, nullptr, policy});

  local_exec::ExecPolicy p;
  p.exec_enabled = true;
  p.sensitive_paths_mode = local_exec::SensitiveMode::Deny;
  const auto roots = session_->policy_hook()(p);
  EXPECT_EQ(roots, (std::vector<std::string>{std::filesystem::canonical(home).string(), "/"}));
  auto read = [&] { return exec->roots().for_op(local_exec::SensitiveOp::Read).resolve(home, key.string()); };
  EXPECT_EQ(read().error(), refusal);

  p.sensitive_paths_mode = local_exec::SensitiveMode::Confirm;
  session_->policy_hook()(p);
  EXPECT_FALSE(exec->roots().guard()->may_wait_confirm());
  EXPECT_EQ(read().error(), refusal);

  std::atomic<int> asked{0};
  local_exec::M3Hook hook;
  hook.machine_id = "m7";
  hook.desktop_confirm = [&](const std::string& id) -> local_exec::DesktopConfirm {
    EXPECT_EQ(id, "s1");
    return [&](const local_exec::ConfirmAsk& ask) {
      ++asked;
      return ask.path == key;
    };
  };
  service_->set_m3(hook);
  EXPECT_TRUE(exec->roots().guard()->may_wait_confirm());
  EXPECT_EQ(exec->roots().guard()->mode(), local_exec::SensitiveMode::Confirm);
  EXPECT_EQ(exec->roots().roots(), (std::vector<std::filesystem::path>{std::filesystem::canonical(home), "/"}));
  EXPECT_EQ(read(), key);
  EXPECT_EQ(asked.load(), 1);

  // The route stays through later policies, and a second installation changes nothing.
  session_->policy_hook()(p);
  service_->set_m3(hook);
  EXPECT_EQ(read(), key);
  EXPECT_EQ(asked.load(), 2);
}

class LocalExecTasks : public LocalExecService {
 protected:
  void start(std::shared_ptr<FakeSession> s) { service_->start_with(s, nullptr, config_, local_exec::Scope::Project); }
  bool ended(std::size_t n = 1) {
    return testing_support::eventually([&] { return cap_.count("local exec channel ended") >= n; });
  }
  testing_support::LogCapture cap_{"info"};
};

TEST_F(LocalExecTasks, EndsReachTheServiceOnce) {
  // The server closes with 4404: the grant is marked dead once.
  store_grant("s1");
  answer_open();
  start(session_);
  auto peer = accept_channel(*session_, R"({"type":"welcome"})");
  ASSERT_TRUE(peer);
  peer->close(4404, "gone");
  ASSERT_TRUE(ended());
  EXPECT_EQ(service_->grant("s1")->dead, "session_gone");
  EXPECT_EQ(log_count("event=grant_dead reason=session_gone"), 1u);
  EXPECT_EQ(cap_.count("reason=session_gone"), 2u);  // "channel stopped" and "channel ended"
  EXPECT_GE(session_->kills, 1);
  EXPECT_GE(session_->interrupts, 1);

  // 4412: the cached session info is dropped, so the next look-up asks the server.
  service_->info_cache().put("s1", local_exec::SessionInfo{});
  answer_open();
  start(std::make_shared<FakeSession>("s1"));
  peer = accept_channel(*session_, std::nullopt);
  ASSERT_TRUE(peer);
  peer->close(4412);
  ASSERT_TRUE(ended(2));
  EXPECT_FALSE(service_->info_cache().get("s1"));

  service_->set_exec_enabled(true);
  server_.push("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"exec_disabled"}})"));
  start(std::make_shared<FakeSession>("s1"));
  ASSERT_TRUE(ended(3));
  EXPECT_EQ(service_->exec_enabled(), false);

  // A machine-level channel never reports its end.
  store_grant("s1");
  server_.push("POST", "/v1/sessions/s1/local-exec:channel", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  service_->start_machine_conn(std::make_shared<FakeSession>("s1"), config_);
  ASSERT_TRUE(testing_support::eventually([&] { return cap_.count("machine-level channel ended") == 1; }));
  EXPECT_FALSE(service_->grant("s1")->dead);
}

TEST_F(LocalExecTasks, StoppingFromHereClosesAndCleansUp) {
  auto host = std::make_shared<CountingMcp>();
  session_->set_mcp(host);
  service_->set_exec_enabled(true);
  answer_open();
  start(session_);
  auto peer = accept_channel(*session_, R"({"type":"welcome","protocol":"zv-exec/2","max_frame_bytes":4096})");
  ASSERT_TRUE(peer);
  EXPECT_EQ(host->read([](auto& h) { return h.gens; }), 1u);
  EXPECT_EQ(host->read([](auto& h) { return h.max_frame; }), 4096u);
  peer->send_text(R"({"type":"mcp_message","stream_id":"m","message":{}})");
  ASSERT_TRUE(testing_support::eventually([&] { return host->read([](auto& h) { return h.frames.size(); }) == 1; }));

  // A second start of the same session stops the first channel, which closes as revoked.
  auto second = std::make_shared<FakeSession>("s1");
  answer_open();
  start(second);
  EXPECT_EQ(next_text(*peer, 2s), "<closed 1000 revoked>");
  EXPECT_EQ(session_->host_stop(), "restarting");
  ASSERT_TRUE(ended());
  EXPECT_EQ(host->read([](auto& h) { return h.detached; }), std::vector<std::uint64_t>{1});
  EXPECT_GE(host->closes, 1);
  EXPECT_GE(session_->kills, 1);
  auto peer2 = accept_channel(*second, R"({"type":"welcome"})");
  ASSERT_TRUE(peer2);

  // Stopped by the service with a reason that would turn the switch off if it were reported.
  second->away = true;
  ASSERT_TRUE(service_->stop_active("s1", false, "exec_disabled"));
  EXPECT_EQ(next_text(*peer2, 2s), "<closed 1001 shutdown>");
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(service_->exec_enabled(), true);
  EXPECT_TRUE(service_->active_ids().empty());
  EXPECT_EQ(second->state(), std::make_pair(ChannelState::Stopped, std::optional<std::string>("exec_disabled")));
}

}  // namespace
}  // namespace exec_channel_test
