// The operation runner's own rules: argument checks before anything runs, blocking file work
// raced against the stop signal and its time limit (longer while a confirmation may be
// awaited), and the op names it refuses.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "eventually.h"
#include "json/parse.h"
#include "local_exec/exec/executor.h"
#include "local_exec/op_runner.h"
#include "local_exec/policy/sensitive.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using local_exec::OpCall;
using local_exec::OpError;
using local_exec::OpOutcome;
using testing_support::eventually;

json::Value js(std::string_view t) { return *json::parse(t); }

// A desktop confirmation route that holds every question until the test answers.
struct HeldConfirm {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> asked{0};
  std::optional<bool> answer;

  local_exec::DesktopConfirm route() {
    return [this](const local_exec::ConfirmAsk&) {
      ++asked;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return answer.has_value(); });
      return *answer;
    };
  }
  void decide(bool allow) {
    {
      std::lock_guard lock(m);
      answer = allow;
    }
    cv.notify_all();
  }
};

class OpRunnerTest : public ::testing::Test {
 protected:
  OpRunnerTest() {
    rt_.start();
    testing_support::write_file(home_ / ".ssh/id_rsa", "KEY");
    testing_support::write_file(home_ / "notes.txt", "hello\n");
    auto roots = local_exec::Roots::create({home_.path()})->with_guard(
        local_exec::Sensitive::create(home_.path(), local_exec::SensitiveMode::Confirm, held_.route()));
    executor_ = local_exec::Executor::create(roots, "/bin/sh", {}, local_exec::ExecLimits{});
  }
  ~OpRunnerTest() override {
    held_.decide(false);  // lets a blocked file operation finish before the pool is joined
    rt_.shutdown();
  }

  std::future<OpOutcome> run(std::string op, std::string_view args) {
    OpCall call;
    call.executor = executor_;
    call.op = std::move(op);
    call.args = js(args);
    call.stop = stop_;
    call.clock = clock_;
    return rt::spawn_future(exec::run_op(std::move(call)));
  }
  static OpError failure(std::future<OpOutcome>& f) {
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    EXPECT_FALSE(r.has_value());
    return r ? OpError{} : r.error();
  }

  rt::Runtime rt_{2, 2};
  testing_support::TempDir home_;
  HeldConfirm held_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<local_exec::Stop> stop_ = local_exec::Stop::make();
  std::shared_ptr<local_exec::Executor> executor_;
};

TEST_F(OpRunnerTest, RefusalsBeforeAnythingRuns) {
  for (std::string_view args : {R"({})", R"({"command":null})", R"({"command":7})"}) {
    auto f = run("exec", args);
    EXPECT_EQ(failure(f), (OpError{"protocol", "缺少 command"})) << args;
  }
  auto f = run("index", R"({})");
  EXPECT_EQ(failure(f), (OpError{"protocol", "不支持的操作：index"}));
  EXPECT_TRUE(exec::known_op("fetch_attachment"));
  EXPECT_FALSE(exec::known_op("Exec"));
}

TEST_F(OpRunnerTest, FileOperationAwaitingAConfirmationGetsNinetySeconds) {
  auto f = run("read", R"({"file_path":")" + (home_ / ".ssh/id_rsa").string() + R"("})");
  ASSERT_TRUE(eventually([&] { return held_.asked == 1 && clock_->sleepers() == 1; }));
  clock_->advance(89s);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock_->advance(1s);
  EXPECT_EQ(failure(f), (OpError{"timeout", "操作超时"}));
}

TEST_F(OpRunnerTest, StopEndsBlockedWorkAsCancelled) {
  auto f = run("read", R"({"file_path":")" + (home_ / ".ssh/id_rsa").string() + R"("})");
  ASSERT_TRUE(eventually([&] { return held_.asked == 1; }));
  stop_->set(local_exec::StopReason::Cancel);
  EXPECT_EQ(failure(f), (OpError{"cancelled", "已取消"}));
}

TEST_F(OpRunnerTest, OperationOutcomesPassThrough) {
  auto ok = run("read", R"({"file_path":"notes.txt"})");
  ASSERT_EQ(ok.wait_for(5s), std::future_status::ready);
  auto r = ok.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->find("content"), nullptr);

  auto outside = run("write", R"({"file_path":"/etc/zz-not-here","content":"x"})");
  EXPECT_EQ(failure(outside).code, "path_denied");
  EXPECT_EQ(held_.asked, 0);
}

}  // namespace
