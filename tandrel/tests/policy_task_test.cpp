// The policy task after a sign-in, against the loopback fake server: a plain fetch without
// grants, the one-time migration PATCH with its answer applied live, and a refused migration.

#include <gtest/gtest.h>

#include "eventually.h"
#include "fake_server.h"
#include "inventory/policy_task.h"
#include "json/parse.h"
#include "log_capture.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "zorvick/client.h"
#include "zorvick/config.h"

namespace {

using testing_support::FakeServer;
using testing_support::Reply;

// The two ids here are the ones FixedIdentity hands out, so the scripted replies match what the
// task asks for; change one and the other must follow.
constexpr const char* kPolicy = "/v1/workspaces/w-1/machines/m-1/policy";

// Answers at once and sends no request of its own, so server_.requests() holds only the policy
// calls and the tests can count them exactly.
struct FixedIdentity : inventory::IdentitySource {
  boost::asio::awaitable<std::expected<inventory::Identity, tandrel::RpcError>> identity() override {
    co_return inventory::Identity{"w-1", "m-1"};
  }
};

// The resumption started on its own task may record while the policy task does.
struct RecordingExec : inventory::PolicyExec {
  // Empty by default, which sends the task down the plain GET route; a test fills it before run()
  // to get the PATCH instead.
  std::optional<local_exec::PolicyPatch> plan;
  std::optional<local_exec::ExecPolicy> applied;
  std::mutex m;
  std::vector<std::string> recorded;

  void note(std::string call) {
    std::lock_guard lock(m);
    recorded.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so a test can poll it while a resumption is still
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(m);
    return recorded;
  }

  std::optional<local_exec::PolicyPatch> policy_migration() override { return plan; }
  void set_exec_enabled(bool on) override { note(on ? "enabled" : "disabled"); }
  inventory::PolicyChangeCounts apply_policy_change(const local_exec::ExecPolicy& p) override {
    // Stored before the note: a test that has seen "apply" through the mutex can then read
    // `applied` without taking the lock.
    applied = p;
    note("apply");
    return {};
  }
  std::size_t stop_exec_channels(std::string_view reason) override {
    // The reason is joined to the name, so one string pins both, as in "stop exec_disabled".
    note("stop " + std::string(reason));
    return 0;
  }
  void mark_migrated() override { note("mark_migrated"); }
  void migration_finished() override { note("finished"); }
  boost::asio::awaitable<void> resume_all() override {
    // The body of an awaitable runs only once it is awaited or spawned, so each "resume" stands
    // for a resumption that really ran.
    note("resume");
    co_return;
  }
};

class PolicyTaskTest : public ::testing::Test {
 protected:
  PolicyTaskTest() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zv_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_);
    // The token expires 3,600,000 ms, one hour, from now, so it stays valid throughout a test.
    EXPECT_TRUE(rt::block_on(zv_->set_credentials("tok", zorvick::now_ms() + 3'600'000, "u1")));
  }
  // Returns when the policy task itself ends; a resumption it started on a task of its own may
  // still be recording then.
  void run() { rt::block_on(inventory::policy_task(identity_, exec_, zv_)); }

  // Declared first, so it is destroyed last, after the server, the store and the client.
  rt::Runtime rt_;
  FakeServer server_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zv_;
  std::shared_ptr<FixedIdentity> identity_ = std::make_shared<FixedIdentity>();
  std::shared_ptr<RecordingExec> exec_ = std::make_shared<RecordingExec>();
};

TEST_F(PolicyTaskTest, WithoutGrantsOneGetSetsTheSwitch) {
  server_.on("GET", kPolicy, Reply::json(200, R"({"exec_enabled":false})"));
  run();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, kPolicy);
  EXPECT_EQ(exec_->calls(), (std::vector<std::string>{"finished", "disabled"}));

  // A failed fetch leaves the switch alone and logs nothing.
  testing_support::LogCapture log;
  server_.on("GET", kPolicy, Reply::json(500, "{}"));
  // Drops the first run's calls; otherwise the list below would still begin with "finished",
  // "disabled".
  exec_->recorded.clear();
  run();
  EXPECT_EQ(exec_->calls(), (std::vector<std::string>{"finished"}));
  EXPECT_EQ(log.count("inventory"), 0u);
}

TEST_F(PolicyTaskTest, MigrationPatchesThePlanAndAppliesTheAnswer) {
  exec_->plan = local_exec::PolicyPatch{true, local_exec::ExecScope::Custom, {"/src/a", "/src/b"}};
  server_.on("PATCH", kPolicy,
             Reply::json(200, R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":["/src/a","/src/b"],)"
                              R"("sensitive_paths_mode":"deny"})"));
  run();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "PATCH");
  EXPECT_EQ(server_.requests()[0].body,
            R"({"workspace_id":"w-1","machine_id":"m-1","exec_enabled":true,"exec_scope":"custom",)"
            R"("exec_roots":["/src/a","/src/b"]})");
  // Six calls are due: "enabled", "apply", "mark_migrated", two "resume" and one more that is not
  // checked by name. The wait is needed because a resumption on its own task may record after
  // run() has returned.
  ASSERT_TRUE(testing_support::eventually([&] { return exec_->calls().size() == 6; }));
  auto calls = exec_->calls();
  // Only the first two have a fixed place. The separate resumption can fall anywhere among the
  // later ones, so those are counted or searched for.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2), (std::vector<std::string>{"enabled", "apply"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resume"), 2);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mark_migrated"), calls.end());
  ASSERT_TRUE(exec_->applied);
  EXPECT_EQ(exec_->applied->sensitive_paths_mode, local_exec::SensitiveMode::Deny);
  EXPECT_EQ(exec_->applied->exec_roots, (std::vector<std::string>{"/src/a", "/src/b"}));
}

// The plan asks for true, yet an answer that leaves exec_enabled out counts as off: the switch
// goes to "disabled", channels are stopped and nothing is applied. The migration is still marked,
// and there is one resumption instead of two, so the whole list can be compared in order.
TEST_F(PolicyTaskTest, AnswerWithoutExecEnabledStopsEveryChannel) {
  exec_->plan = local_exec::PolicyPatch{true, local_exec::ExecScope::Global, {}};
  server_.on("PATCH", kPolicy, Reply::json(200, R"({"exec_scope":"global"})"));
  run();
  // A plan with no roots leaves exec_roots out of the body altogether, where the custom plan above
  // sends its two.
  EXPECT_EQ(server_.requests()[0].body,
            R"({"workspace_id":"w-1","machine_id":"m-1","exec_enabled":true,"exec_scope":"global"})");
  EXPECT_EQ(exec_->calls(),
            (std::vector<std::string>{"disabled", "stop exec_disabled", "mark_migrated", "finished", "resume"}));
}

TEST_F(PolicyTaskTest, AnswerThatIsNoPolicyStillCountsAsMigratedButReachesNoSession) {
  exec_->plan = local_exec::PolicyPatch{true, local_exec::ExecScope::Global, {}};
  server_.on("PATCH", kPolicy, Reply::json(200, R"({"exec_enabled":true,"exec_scope":"everywhere"})"));
  run();
  // One call fewer than for a valid answer, since the unknown scope "everywhere" keeps "apply"
  // from happening. The switch is still read from the same answer, so "enabled" comes first and
  // both resumptions run.
  ASSERT_TRUE(testing_support::eventually([&] { return exec_->calls().size() == 5; }));
  auto calls = exec_->calls();
  EXPECT_EQ(calls.front(), "enabled");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resume"), 2);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mark_migrated"), calls.end());
}

TEST_F(PolicyTaskTest, RefusedMigrationLogsItsCodeWritesNoMarkAndStillResumes) {
  testing_support::LogCapture log;
  exec_->plan = local_exec::PolicyPatch{true, local_exec::ExecScope::Project, {}};
  server_.on("PATCH", kPolicy, Reply::json(403, R"({"code":"FORBIDDEN","message":"no"})"));
  run();
  // Neither "enabled" nor "disabled" appears: a refusal leaves the switch as it was.
  EXPECT_EQ(exec_->calls(), (std::vector<std::string>{"finished", "resume"}));
  EXPECT_EQ(log.count("执行授权迁移失败：FORBIDDEN"), 1u) << log.text();
}

TEST(PolicyPath, EachIdIsOneSegment) {
  EXPECT_EQ(inventory::policy_path({"w-1", "m-1"}), kPolicy);
  // A slash becomes %2F and a question mark %3F, so an id can neither add a segment nor begin a
  // query. The dots stay as they are, because "..%2Fx" is one ordinary segment and not a step up.
  EXPECT_EQ(inventory::policy_path({"../x", "m/1?a"}), "/v1/workspaces/..%2Fx/machines/m%2F1%3Fa/policy");
}

}  // namespace
