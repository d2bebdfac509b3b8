// The operation runner's own rules: argument checks before anything runs, blocking file work
// raced against the stop signal and its time limit (longer while a confirmation may be
// awaited), and the op names it refuses.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "eventually.h"
#include "json/parse.h"
#include "json_literal.h"
#include "local_exec/exec/executor.h"
#include "local_exec/fileops/fetch_attachment.h"
#include "local_exec/op_runner.h"
#include "local_exec/policy/sensitive.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::OpCall;
using local_exec::OpError;
using local_exec::OpOutcome;
using testing_support::eventually;

using testing_support::json_of;

// A desktop confirmation route that holds every question until the test answers.
struct HeldConfirm {
  // Guards answer. The asked counter is atomic instead, since tests poll it while a question is
  // still being held.
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> asked{0};
  std::optional<bool> answer;

  local_exec::DesktopConfirm route() {
    // The returned callable points back at this object, so it must not be called after the object
    // is gone.
    return [this](const local_exec::ConfirmAsk&) {
      // Counted before the wait, so asked == 1 tells a test that the question is open and its
      // thread is about to block.
      ++asked;
      std::unique_lock lock(m);
      // The predicate covers spurious wakeups and an answer given before the question. The answer
      // is never cleared, so later questions get it at once.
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
    // In Confirm mode, touching the key under .ssh leads to held_ and blocks there, while
    // notes.txt is read without a question.
    auto roots = local_exec::Roots::create({home_.path()})->with_guard(
        local_exec::Sensitive::create(home_.path(), local_exec::SensitiveMode::Confirm, held_.route()));
    executor_ = local_exec::Executor::create(roots, "/bin/sh", {}, local_exec::ExecLimits{});
  }
  ~OpRunnerTest() override {
    held_.decide(false);  // lets a blocked file operation finish before the pool is joined
    // Members are destroyed in reverse order, so held_ would go before rt_. Shutting down here, in
    // the destructor body, ends the work while everything it uses still exists.
    rt_.shutdown();
  }

  // Each call takes the executor, stop signal and clock that the fixture holds at that moment, so
  // a test swaps one of them before calling run to change the next operation.
  std::future<OpOutcome> run(std::string op, std::string_view args) {
    OpCall call;
    call.executor = executor_;
    call.op = std::move(op);
    call.args = json_of(args);
    call.stop = stop_;
    call.clock = clock_;
    return rt::spawn_future(exec::run_op(std::move(call)));
  }
  // Takes the result out of the future, so it works once per operation. An unexpected success is
  // reported and yields an empty OpError, which then fails the caller's comparison too.
  static OpError failure(std::future<OpOutcome>& f) {
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    EXPECT_FALSE(r.has_value());
    return r ? OpError{} : r.error();
  }

  rt::Runtime rt_{2, 2};
  testing_support::TempDir home_;
  HeldConfirm held_;
  // Time on this clock moves only when a test advances it, so time limits are tested without
  // waiting them out. The 5s in failure is real time.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<local_exec::Stop> stop_ = local_exec::Stop::make();
  std::shared_ptr<local_exec::Executor> executor_;
};

TEST_F(OpRunnerTest, RefusalsBeforeAnythingRuns) {
  // A missing command, a null and a number are all refused with the same message.
  for (std::string_view args : {R"({})", R"({"command":null})", R"({"command":7})"}) {
    auto f = run("exec", args);
    EXPECT_EQ(failure(f), (OpError{"protocol", "缺少 command"})) << args;
  }
  auto f = run("index", R"({})");
  EXPECT_EQ(failure(f), (OpError{"protocol", "不支持的操作：index"}));
  EXPECT_TRUE(exec::known_op("fetch_attachment"));
  // Operation names are matched with their case.
  EXPECT_FALSE(exec::known_op("Exec"));
}

TEST_F(OpRunnerTest, DeniedAndAgentCommandsNeverReachTheShell) {
  // A shell that does not exist: a command that got past the checks would fail to start
  // ("not_found") instead of running.
  executor_ = local_exec::Executor::create(*local_exec::Roots::create({home_.path()}), "/nonexistent/shell", {},
                                           local_exec::ExecLimits{});
  const std::string damage = "命令被本机规则拒绝（可能造成不可恢复的破坏）";
  const std::string agent =
      "本机执行会话不能在用户电脑上启动 claude、codex 等 Agent。需要另开会话处理时，请用平台的 zv_sessions 工具（spawn）派出子会话";
  struct Case {
    std::string_view args;
    OpError error;
  };
  // The cases cover a trailing space, background runs and an agent started through npx, so none of
  // these forms gets around the checks.
  const Case cases[] = {
      {R"({"command":"rm -rf /"})", {"denied", damage}},
      {R"({"command":":(){ :|:& };:"})", {"denied", damage}},
      {R"({"command":"rm -rf / ","run_in_background":true})", {"denied", damage}},
      {R"({"command":"claude -p hi"})", {"denied", agent}},
      {R"({"command":"npx codex","run_in_background":true})", {"denied", agent}},
  };
  for (const auto& c : cases) {
    auto f = run("exec", c.args);
    EXPECT_EQ(failure(f), c.error) << c.args;
  }
  // The counterpart to the refusals: a harmless command passes the checks and fails only at
  // starting the shell.
  auto f = run("exec", R"({"command":"true"})");
  EXPECT_EQ(failure(f).code, "not_found") << "the stand-in shell is what runs commands here";
}

TEST_F(OpRunnerTest, SensitiveLocationsOfCommands) {
  // The directory has to exist, because fs::canonical fails on a missing path and the command
  // below is to run inside it.
  fs::create_directories(home_ / ".aws");
  // Builds a new executor for each mode, which also drops the working directory set on the one
  // before. Without that, the later commands would still start in .aws.
  auto with_mode = [&](local_exec::SensitiveMode mode, local_exec::DesktopConfirm desktop) {
    auto roots = local_exec::Roots::create({home_.path()})
                     ->with_guard(local_exec::Sensitive::create(home_.path(), mode, std::move(desktop)));
    executor_ = local_exec::Executor::create(roots, "/nonexistent/shell", {}, local_exec::ExecLimits{});
  };
  // The message carries the resolved path, so the expected one is resolved as well. It names the
  // .ssh directory, not the file inside it.
  const fs::path key = fs::canonical(home_.path()) / ".ssh";
  with_mode(local_exec::SensitiveMode::Deny, {});
  auto named = run("exec", R"({"command":"cat ~/.ssh/id_rsa"})");
  EXPECT_EQ(failure(named), (OpError{"path_denied", "命令涉及敏感位置，按本机策略拒绝：" + key.string()}));
  executor_->with_cwd(home_ / ".aws");
  // The command names no path at all, so the refusal can come only from the working directory.
  auto inside = run("exec", R"({"command":"ls"})");
  EXPECT_EQ(failure(inside),
            (OpError{"path_denied", "敏感位置，按本机策略拒绝访问：" + (fs::canonical(home_.path()) / ".aws").string()}));

  // Confirmed, the command goes on to the (stand-in) shell.
  std::atomic<int> asked{0};
  // The route counts the question and agrees, since the counter is above zero after the increment.
  with_mode(local_exec::SensitiveMode::Confirm, [&](const local_exec::ConfirmAsk&) { return ++asked > 0; });
  auto allowed = run("exec", R"({"command":"cat ~/.ssh/id_rsa"})");
  EXPECT_EQ(failure(allowed).code, "not_found");
  EXPECT_EQ(asked, 1);
  // Allow mode gets no desktop route, as nothing is to be asked.
  with_mode(local_exec::SensitiveMode::Allow, {});
  auto open = run("exec", R"({"command":"cat ~/.ssh/id_rsa"})");
  EXPECT_EQ(failure(open).code, "not_found");
}

TEST_F(OpRunnerTest, FileOperationAwaitingAConfirmationGetsNinetySeconds) {
  auto f = run("read", R"({"file_path":")" + (home_ / ".ssh/id_rsa").string() + R"("})");
  // Both conditions are needed: the question must be open and the time limit must already be
  // sleeping on the clock. If the clock moved before the sleep began, the 89 seconds might not
  // count towards it.
  ASSERT_TRUE(eventually([&] { return held_.asked == 1 && clock_->sleepers() == 1; }));
  clock_->advance(89s);
  // A short real wait gives a limit that fired too early the chance to show. The next second makes
  // it 90.
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock_->advance(1s);
  // The file work is still blocked on its question at this point; the timeout is delivered without
  // it, and the destructor's decide lets it finish.
  EXPECT_EQ(failure(f), (OpError{"timeout", "操作超时"}));
}

TEST_F(OpRunnerTest, StopEndsBlockedWorkAsCancelled) {
  auto f = run("read", R"({"file_path":")" + (home_ / ".ssh/id_rsa").string() + R"("})");
  // Waiting for the question makes sure the stop meets work that is already blocked. No answer is
  // given, so the result cannot come from the read itself.
  ASSERT_TRUE(eventually([&] { return held_.asked == 1; }));
  stop_->set(local_exec::StopReason::Cancel);
  EXPECT_EQ(failure(f), (OpError{"cancelled", "已取消"}));
}

TEST_F(OpRunnerTest, OperationOutcomesPassThrough) {
  // The relative name is looked up in the working directory, which holds the notes.txt written by
  // the fixture.
  auto ok = run("read", R"({"file_path":"notes.txt"})");
  ASSERT_EQ(ok.wait_for(5s), std::future_status::ready);
  auto r = ok.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->find("content"), nullptr);

  auto outside = run("write", R"({"file_path":"/etc/zz-not-here","content":"x"})");
  EXPECT_EQ(failure(outside).code, "path_denied");
  // Neither the plain read nor the write outside the roots raised a question: a path beyond the
  // roots is refused outright, not offered for confirmation.
  EXPECT_EQ(held_.asked, 0);
}

TEST_F(OpRunnerTest, AttachmentDownloadsIntoOneFolderTakeTurns) {
  // The last part is the attachment_id from the arguments. The path is resolved first so that the
  // lock taken below is the one the operation asks for.
  const fs::path folder = fs::canonical(executor_->workdir()) / ".zv-attachments/a1";
  const fs::path part = folder / ".download.zv-part";
  testing_support::write_file(part, "bytes of the download in progress");
  const std::string args = R"({"url":"https://127.0.0.1/f","attachment_id":"a1","file_name":"f.txt","size":3})";

  // While another download holds the folder, this one waits and, stopped, leaves its part file alone.
  auto lock = fetch_attachment::folder_lock(folder);
  // Taken before the operation starts, so the download finds the folder held.
  auto held = rt::block_on(lock->lock());
  auto waiting = run("fetch_attachment", args);
  stop_->set(local_exec::StopReason::Cancel);
  EXPECT_EQ(failure(waiting), (OpError{"cancelled", "已取消"}));
  EXPECT_EQ(testing_support::read_file(part), "bytes of the download in progress");
  // Without the release, the second download would wait for this lock as well. It also needs a new
  // stop signal, because the first one stays set.
  held.release();

  // Its own failed download removes the part file.
  stop_ = local_exec::Stop::make();
  auto refused = run("fetch_attachment", args);
  // The URL points to loopback, so the download fails on the address check.
  EXPECT_EQ(failure(refused).message, "下载地址不是公网地址");
  // The part file written at the start of the test is gone even though this download was refused,
  // and no finished file was left in its place.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(folder / "f.txt"));
}

}  // namespace
