// The two reporters that each sign-in starts, against the loopback fake server on a manual
// clock: exec records with this computer's status, bridge events every 30 s with their fixed
// retry steps, and the sign-out that ends both and drops what they hold.

#include <gtest/gtest.h>

#include <future>

#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "inventory/install_m3.h"
#include "m3/m3.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "zorvick/client.h"
#include "zorvick/config.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;

// Builds the real installer and reporters around recording fakes and drives them with a manual
// clock. sign_in() hooks up the target and starts the reporters on the runtime's threads. A timing
// test then waits until both sleep on the clock, advances it, and waits again for the posts to
// reach the fake server; that order matters because the reporters run concurrently with the test
// body. The target's call log and the queues it was handed show what install and sign-out did.
constexpr const char* kRecords = "/machine/v1/exec-records";
constexpr const char* kEvents = "/machine/v1/mcp-bridge-events";
constexpr const char* kPolicy = "/v1/workspaces/w-1/machines/m-1/policy";

// The local exec service as M3 and the policy task see it.
struct RecordingTarget : local_exec::M3Target, inventory::PolicyExec {
  // Guards the logs and handed-over objects below, since the policy task calls in from a runtime
  // thread while the test thread installs. The fixture also takes it when adding to `made_`.
  std::mutex m;
  std::vector<std::string> calls;
  // Kept apart from `calls` because the policy task reports at its own pace; mixed in, its entries
  // would make the install order unpredictable.
  std::vector<std::string> policy_calls;
  std::shared_ptr<local_exec::ExecRecords> records;
  std::optional<local_exec::M3Hook> hook;

  void set_m3(std::optional<local_exec::M3Hook> h) override {
    std::lock_guard lock(m);
    calls.push_back(h ? "set_m3 " + h->machine_id : "set_m3 none");
    hook = std::move(h);
  }
  void start_discovery() override {
    std::lock_guard lock(m);
    calls.push_back("start_discovery");
  }
  void set_exec_records(std::shared_ptr<local_exec::ExecRecords> r) override {
    std::lock_guard lock(m);
    calls.push_back(r ? "set_exec_records" : "set_exec_records none");
    // Fixed figures that the exec-records post must carry: 2 becomes "exec_channels" and 1
    // "background_processes".
    if (r) r->set_status([] { return local_exec::ExecStatus{2, 1}; });
    records = std::move(r);
  }

  void policy_note(std::string call) {
    std::lock_guard lock(m);
    policy_calls.push_back(std::move(call));
  }
  std::optional<local_exec::PolicyPatch> policy_migration() override { return std::nullopt; }
  void set_exec_enabled(bool on) override { policy_note(on ? "enabled" : "disabled"); }
  inventory::PolicyChangeCounts apply_policy_change(const local_exec::ExecPolicy&) override { return {}; }
  std::size_t stop_exec_channels(std::string_view) override { return 0; }
  void mark_migrated() override {}
  void migration_finished() override {}
  boost::asio::awaitable<void> resume_all() override { co_return; }
};

// Answers at once with the ids that `kPolicy` is built from, so the policy task's GET lands on
// that path.
struct FixedIdentity : inventory::IdentitySource {
  boost::asio::awaitable<std::expected<inventory::Identity, tandrel::RpcError>> identity() override {
    co_return inventory::Identity{"w-1", "m-1"};
  }
};

class M3ReportersTest : public ::testing::Test {
 protected:
  // The runtime has to be started first, because setting the credentials blocks on a coroutine
  // that runs on it.
  M3ReportersTest() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zv_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_);
    // The token expires an hour ahead (3,600,000 ms), measured from zorvick's own time and not
    // from the manual clock.
    EXPECT_TRUE(rt::block_on(zv_->set_credentials("tok-a", zorvick::now_ms() + 3'600'000, "u1")));
    m3::M3Options o;
    o.clock = clock_;
    o.rand01 = [] { return 0.5; };
    // Keeps what each session's resolver would be given, so a test can check which items and queue
    // were shared. The null resolver is enough, as no test resolves anything.
    o.make_resolver = [this](std::shared_ptr<m3::SharedItems> items, std::shared_ptr<m3::EventQueue> events) {
      std::lock_guard lock(target_->m);
      made_.emplace_back(items, events);
      return local_exec::ResolverPair{nullptr, [](const local_exec::ExecPolicy&) {}};
    };
    auto [out, rx] = rt::channel<json::Value>();
    desk_ = std::move(rx);
    m3_ = m3::M3::create(out, o);
    // The same target fills two roles, the M3 hooks and the policy task's exec service. "/home/u"
    // is the home directory that confirm prompts shorten to "~".
    installer_ = std::make_unique<inventory::M3Installer>(inventory::M3Installer::Parts{
        m3_, zv_, target_, std::make_shared<FixedIdentity>(), target_, [] { return std::string("/home/u"); }});
  }
  // Signs out while the runtime, server and clock still exist; members are destroyed after this
  // body has run.
  ~M3ReportersTest() override { m3_->sign_out(nullptr); }

  void sign_in() { installer_->install("m-1"); }
  std::vector<testing_support::RecordedRequest> posts(const char* path) {
    std::vector<testing_support::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == "POST" && r.target == path) out.push_back(std::move(r));
    return out;
  }
  // Events differ in their stream id alone ("st0", "st1" and so on), which identifies an event in
  // a posted batch. The nullopt members are left out of the JSON.
  static m3::McpBridgeEvent event(int i) {
    return {"s1", "st" + std::to_string(i), std::nullopt, "local", std::nullopt, "fs", "opened", std::nullopt,
            "2026-01-02T03:04:05.678Z"};
  }
  // Both reporters wait on the clock.
  bool idle() {
    // Wait for this before advancing the clock: a reporter not yet asleep would begin its wait
    // from the moved time and post later than the test expects.
    return eventually([&] { return clock_->sleepers() == 2; });
  }

  rt::Runtime rt_;
  FakeServer server_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zv_;
  // Unix milliseconds for 2026-01-02T03:04:05.678Z, the same instant that event() uses as text.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'767'323'045'678);
  rt::Receiver<json::Value> desk_;
  std::shared_ptr<m3::M3> m3_;
  std::shared_ptr<RecordingTarget> target_ = std::make_shared<RecordingTarget>();
  std::unique_ptr<inventory::M3Installer> installer_;
  std::vector<std::pair<std::shared_ptr<m3::SharedItems>, std::shared_ptr<m3::EventQueue>>> made_;
};

TEST_F(M3ReportersTest, InstallOrderAndExecRecordsWithStatus) {
  server_.on("POST", kRecords, Reply::json(200, "{}"));
  server_.on("POST", kEvents, Reply::json(200, "{}"));
  sign_in();
  // Checked without waiting: install makes these three calls before it returns.
  EXPECT_EQ(target_->calls, (std::vector<std::string>{"set_m3 m-1", "start_discovery", "set_exec_records"}));
  ASSERT_TRUE(target_->hook && target_->hook->desktop_confirm);
  EXPECT_TRUE(target_->hook->desktop_confirm("s9"));

  auto rec = target_->records->session("s1", {"exec"});
  // The state says "ok" but the exit code is 2, and the posted record must come out as "failed".
  local_exec::RequestState s{"r1", "exec", "ls", "ok", std::nullopt, 2, 1'767'323'045'678, 10};
  rec->finished(s, "/w", std::nullopt);
  ASSERT_TRUE(idle());
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return posts(kRecords).size() == 1; }));
  auto body = *json::parse(posts(kRecords)[0].body);
  EXPECT_EQ(posts(kRecords)[0].header("authorization"), "Bearer tok-a");
  const auto& r = body.find("records")->as_array().at(0);
  EXPECT_EQ(r.find("result")->as_string(), "failed");
  EXPECT_EQ(r.find("exit_code")->as_u64(), 2u);
  EXPECT_EQ(json::to_string(*body.find("status")), R"({"exec_channels":2,"background_processes":1})");
  EXPECT_TRUE(posts(kEvents).empty()) << "no events, no post";
}

TEST_F(M3ReportersTest, InstallRunsOncePerSignInAndStartsThePolicyTask) {
  server_.on("GET", kPolicy, Reply::json(200, R"({"exec_enabled":true})"));
  auto gets = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "GET" && r.target == kPolicy;
    return n;
  };
  EXPECT_TRUE(installer_->install("m-1"));
  // A repeated install is refused until sign-out and leaves the target alone, so the call log
  // below still has three entries.
  EXPECT_FALSE(installer_->install("m-1"));
  ASSERT_TRUE(eventually([&] { return gets() == 1; }));
  EXPECT_EQ(target_->calls, (std::vector<std::string>{"set_m3 m-1", "start_discovery", "set_exec_records"}));

  installer_->sign_out();
  EXPECT_TRUE(installer_->install("m-1"));
  ASSERT_TRUE(eventually([&] { return gets() == 2; }));
  // The GET is counted when the request arrives, before its reply is applied, so the policy calls
  // need a wait of their own.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(target_->m);
    return target_->policy_calls.size() == 2;
  }));
  EXPECT_EQ(target_->policy_calls, (std::vector<std::string>{"enabled", "enabled"}));
  // Three calls from the first install, two from sign-out and three from the second install make
  // 8. Sign-out therefore begins at index 3 and the second install at index 5.
  EXPECT_EQ(target_->calls.size(), 8u);
  EXPECT_EQ(target_->calls[3], "set_m3 none");
  EXPECT_EQ(target_->calls[5], "set_m3 m-1");
}

TEST_F(M3ReportersTest, SessionHooksShareTheItemsTheSignInsQueueAndTheirSessionId) {
  sign_in();
  ASSERT_TRUE(target_->hook && target_->hook->new_resolver);
  target_->hook->new_resolver();
  target_->hook->new_resolver();
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[0].first, made_[1].first);
  EXPECT_EQ(made_[0].second, m3_->events());
  EXPECT_EQ(made_[1].second, m3_->events());
  // Set after both resolvers were made, yet visible through the first one's pointer: sessions
  // share the live items, not a snapshot.
  m3_->set_items(m3::McpItems{{{"user", "~/.claude.json#/mcpServers/fs"}}, std::nullopt});
  ASSERT_EQ(made_[0].first->get().items.size(), 1u);
  EXPECT_EQ(made_[0].first->get().items[0].source_root, "~/.claude.json#/mcpServers/fs");

  auto route = target_->hook->desktop_confirm("s7");
  local_exec::ConfirmAsk ask;
  ask.path = "/home/u/.ssh/id_rsa";
  ask.op = local_exec::SensitiveOp::Read;
  // The route blocks until the prompt is answered, so it runs on another thread while this one
  // plays the desktop.
  auto answer = std::async(std::launch::async, [&] { return route(ask); });
  std::optional<json::Value> note;
  // The assignment inside the predicate keeps the popped notification; popping again after the
  // wait would find nothing.
  ASSERT_TRUE(eventually([&] { return (note = desk_.try_pop()).has_value(); }));
  const json::Value& data = *note->find("data");
  EXPECT_EQ(data.find("session_id")->as_string(), "s7");
  EXPECT_EQ(data.find("path")->as_string(), "~/.ssh/id_rsa");
  EXPECT_EQ(data.find("timeout_ms")->as_u64(), 60000u);
  EXPECT_TRUE(m3_->confirms().answer(data.find("id")->as_string(), true));
  EXPECT_TRUE(answer.get());
}

TEST_F(M3ReportersTest, BridgeEventsInBatchesOfHundredEvery30s) {
  server_.on("POST", kRecords, Reply::json(200, "{}"));
  server_.on("POST", kEvents, Reply::json(200, "{}"));
  sign_in();
  // 250 events split into 100, 100 and 50, and all three posts must follow one 30 s tick without a
  // further advance.
  for (int i = 0; i < 250; ++i) m3_->events()->push(event(i));
  ASSERT_TRUE(idle());
  clock_->advance(29s);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(posts(kEvents).empty());
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return posts(kEvents).size() == 3; }));
  auto first = *json::parse(posts(kEvents)[0].body);
  EXPECT_EQ(first.find("events")->as_array().size(), 100u);
  EXPECT_EQ(json::to_string(first.find("events")->as_array()[0]),
            R"({"session_id":"s1","stream_id":"st0","source":"local","name":"fs","result":"opened","at":"2026-01-02T03:04:05.678Z"})");
  EXPECT_EQ(json::parse(posts(kEvents)[2].body)->find("events")->as_array().size(), 50u);
}

TEST_F(M3ReportersTest, BridgeRetriesFollowFixedSteps) {
  server_.on("POST", kRecords, Reply::json(200, "{}"));
  // These six failures answer the first six posts; the 200 below then answers the seventh.
  for (int i = 0; i < 6; ++i) server_.push("POST", kEvents, Reply::json(503, "{}"));
  server_.on("POST", kEvents, Reply::json(200, "{}"));
  sign_in();
  m3_->events()->push(event(1));
  std::size_t seen = 0;
  // The first 30 s is the normal interval and the rest are retry delays, where the last step
  // repeats: 1, 2, 5, 10, 30, 30. The seventh post comes 108 s after the start.
  for (auto d : {30s, 1s, 2s, 5s, 10s, 30s, 30s}) {
    ASSERT_TRUE(idle());
    // Stopping 1 ms short shows that the post is not early, and the final millisecond that it is
    // not late.
    clock_->advance(d - 1ms);
    ASSERT_TRUE(idle());
    ASSERT_EQ(posts(kEvents).size(), seen) << "posted before " << d.count();
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return posts(kEvents).size() == seen + 1; })) << "no post after " << d.count();
    ++seen;
  }
  EXPECT_EQ(m3_->events()->len(), 0u);
}

TEST_F(M3ReportersTest, SignOutEndsThatSignInsReportersAndDropsWhatTheyHold) {
  server_.on("POST", kRecords, Reply::json(200, "{}"));
  server_.on("POST", kEvents, Reply::json(200, "{}"));
  sign_in();
  // Holding both pointers lets the test inspect the old queues after sign-out, when m3_->events()
  // is already null.
  auto records = target_->records;
  auto events = m3_->events();
  for (int i = 0; i < 5; ++i) events->push(event(i));
  records->push(local_exec::ExecRecord{});
  ASSERT_TRUE(idle());

  installer_->sign_out();
  EXPECT_EQ(target_->calls.back(), "set_exec_records none");
  EXPECT_EQ(target_->calls[target_->calls.size() - 2], "set_m3 none");
  EXPECT_EQ(events->len(), 0u);
  EXPECT_EQ(records->len(), 0u);
  EXPECT_FALSE(m3_->events());
  // The old reporters must have left the clock before the next sign-in, or idle() could count them
  // among its two sleepers.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; })) << "a reporter still waits";

  // The next account's sign-in starts fresh reporters; nothing of the first is posted.
  EXPECT_TRUE(rt::block_on(zv_->set_credentials("tok-b", zorvick::now_ms() + 3'600'000, "u2")));
  // Goes into the first sign-in's queue, which the new reporter must not read; hence the empty
  // "records" array below.
  records->push(local_exec::ExecRecord{});
  sign_in();
  m3_->events()->push(event(9));
  ASSERT_TRUE(idle());
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return posts(kEvents).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return posts(kRecords).size() == 1; }));
  EXPECT_EQ(json::parse(posts(kEvents)[0].body)->find("events")->as_array().size(), 1u);
  EXPECT_EQ(json::parse(posts(kRecords)[0].body)->find("records")->as_array().size(), 0u);  // status only
  EXPECT_EQ(posts(kRecords)[0].header("authorization"), "Bearer tok-b");
}

}  // namespace
