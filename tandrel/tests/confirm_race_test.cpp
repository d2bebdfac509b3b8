// A read of a sensitive file in "confirm" mode asks the cloud user over the exec channel and
// the desktop user through "local_exec.confirm" at once: the first answer wins, the other copy
// is withdrawn, silence and lost connections refuse.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "eventually.h"
#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "local_exec/policy/remote_confirm.h"
#include "local_exec/policy/roots.h"
#include "m3/m3.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;

using testing_support::json_of;

// Races a blocked file read against answers that the test feeds in by hand. The fixture plays both
// users: frames for the cloud arrive in cloud_, notifications for the desktop in desk_, and
// answers go back through remote_ and m3_->confirms(). A typical test starts the read, takes the
// question from both channels to learn its two ids, settles it, then checks the read's result and
// what the channels were told. Both routes share one manual clock, so a timeout happens only when
// a test advances it.
class ConfirmRaceTest : public ::testing::Test {
 protected:
  ConfirmRaceTest() {
    fs::create_directories(tmp_ / "home/.aws");
    std::ofstream(tmp_ / "home/.aws/credentials") << "secret";
    // Canonical, so that a temporary directory reached through a symlink still compares equal to
    // the resolved path a test expects.
    home_ = fs::canonical(tmp_ / "home");
    auto [out, desk] = rt::channel<json::Value>();
    desk_ = std::move(desk);
    m3::M3Options o;
    o.clock = clock_;
    m3_ = m3::M3::create(out, o);
    auto [tx, rx] = rt::channel<std::string>();
    cloud_ = std::move(rx);
    remote_->attach(1, tx, remote_confirm::negotiate(json_of(R"({"type":"welcome","remote_confirm":true})")));
    cloud_tx_ = std::move(tx);
  }

  // Wires both routes into one guarded root: the desktop route goes into the guard, the cloud
  // route travels in the confirm context as remote_.
  local_exec::Roots roots() {
    auto guard = local_exec::Sensitive::create(home_, local_exec::SensitiveMode::Confirm,
                                               m3_->desktop_confirm("sess-1", home_.string()));
    return local_exec::Roots::create({home_})
        ->with_guard(guard)
        .for_op(local_exec::SensitiveOp::Read)
        .with_confirm_ctx({"req-1", "read", std::nullopt, std::nullopt, remote_});
  }
  // resolve blocks until the question is settled, so it runs on its own thread. Roots and home are
  // captured by value, built on the calling thread before the task starts. The future's destructor
  // waits for the read, so a test that leaves early without settling the question waits there.
  std::future<std::expected<fs::path, std::string>> read_credentials() {
    return std::async(std::launch::async, [r = roots(), home = home_] { return r.resolve(home, ".aws/credentials"); });
  }
  // Polls, because the frame is sent from the reading thread; gives a null value after a failed
  // expectation.
  json::Value cloud_frame() {
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] { return (got = cloud_.try_pop()).has_value(); })) << "nothing sent to the cloud";
    return got ? json_of(*got) : json::Value();
  }
  json::Value desktop_note() {
    std::optional<json::Value> got;
    EXPECT_TRUE(eventually([&] { return (got = desk_.try_pop()).has_value(); })) << "nothing sent to the desktop";
    return got ? *got : json::Value();
  }

  testing_support::TempDir tmp_;
  fs::path home_;
  // 2026-01-02T03:04:05.678Z in milliseconds; with the 60 s limit this gives the expires_at of
  // 03:05:05.678Z expected below. Declared before remote_, whose initializer uses it.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'767'323'045'678);
  std::shared_ptr<m3::M3> m3_;
  std::shared_ptr<local_exec::RemoteConfirms> remote_ = std::make_shared<local_exec::RemoteConfirms>(60s, clock_);
  rt::Sender<std::string> cloud_tx_;
  rt::Receiver<std::string> cloud_;
  rt::Receiver<json::Value> desk_;
};

TEST_F(ConfirmRaceTest, DesktopAllowsFirst) {
  auto read = read_credentials();
  json::Value confirm = cloud_frame();
  const std::string cid = confirm.find("confirm_id")->as_string();
  EXPECT_EQ(json::to_string(confirm),
            R"({"type":"confirm","confirm_id":")" + cid +
                R"(","request_id":"req-1","path":"~/.aws/credentials","op":"read","reason":"Agent 需要读取 AWS 凭据。",)"
                R"("expires_at":"2026-01-02T03:05:05.678Z"})");
  json::Value note = desktop_note();
  ASSERT_EQ(note.find("event")->as_string(), "local_exec.confirm");
  const std::string did = note.find("data")->find("id")->as_string();
  // "cf_" plus 32 characters makes 35; the search from index 3 shows that no further underscore
  // follows.
  EXPECT_TRUE(did.starts_with("cf_") && did.size() == 35 && did.find('_', 3) == std::string::npos);
  EXPECT_EQ(json::to_string(*note.find("data")),
            R"({"id":")" + did +
                R"(","session_id":"sess-1","path":"~/.aws/credentials","op":"read","reason":"Agent 需要读取 AWS 凭据。",)"
                R"("timeout_ms":60000})");

  EXPECT_TRUE(m3_->confirms().answer(did, true));
  auto got = read.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, home_ / ".aws/credentials");
  EXPECT_EQ(json::to_string(cloud_frame()),
            R"({"type":"confirm_resolved","confirm_id":")" + cid + R"(","decision":"allow","by":"local"})");
  EXPECT_FALSE(desk_.try_pop()) << "an answered question is not withdrawn";
  // The first answer used up the id, so a second one is refused even though it says the opposite.
  auto again = m3_->confirms().answer(did, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "NOT_FOUND");
  EXPECT_EQ(again.error().message, "confirm expired or unknown");
}

TEST_F(ConfirmRaceTest, CloudAnswerFirstWithdrawsTheDesktopCopy) {
  auto read = read_credentials();
  const std::string cid = cloud_frame().find("confirm_id")->as_string();
  const std::string did = desktop_note().find("data")->find("id")->as_string();
  remote_->on_answer(json_of(R"({"type":"confirm_answer","confirm_id":")" + cid + R"(","decision":"deny"})"));
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "敏感位置，按本机策略拒绝访问：" + (home_ / ".aws/credentials").string());
  EXPECT_EQ(json::to_string(cloud_frame()),
            R"({"type":"confirm_resolved","confirm_id":")" + cid + R"(","decision":"deny","by":"remote"})");
  // Within one 100 ms slice the desktop route gives up and withdraws its question.
  json::Value withdrawn = desktop_note();
  EXPECT_EQ(json::to_string(*withdrawn.find("data")), R"({"id":")" + did + R"(","session_id":"sess-1","expired":true})");
  // A late "allow" from the desktop finds nothing waiting and cannot overturn the cloud's denial.
  EXPECT_FALSE(m3_->confirms().answer(did, true));
}

TEST_F(ConfirmRaceTest, SilenceRefusesByTimeout) {
  auto read = read_credentials();
  const std::string cid = cloud_frame().find("confirm_id")->as_string();
  const std::string did = desktop_note().find("data")->find("id")->as_string();
  // Both questions were taken from their channels first, so their time limits already count from
  // the starting clock. The step lands exactly on the limit, which already counts as expired.
  clock_->advance(60s);
  EXPECT_FALSE(read.get());
  EXPECT_EQ(json::to_string(cloud_frame()),
            R"({"type":"confirm_resolved","confirm_id":")" + cid + R"(","decision":"deny","by":"timeout"})");
  EXPECT_EQ(desktop_note().find("data")->find("expired")->as_bool(), true);
}

TEST_F(ConfirmRaceTest, DroppedConnectionRefusesAndTheNewOneHearsNothing) {
  auto read = read_credentials();
  const std::string cid = cloud_frame().find("confirm_id")->as_string();
  desktop_note();
  auto [tx2, rx2] = rt::channel<std::string>();
  // The new connection is attached before the old one is detached, so it is there when the
  // question fails; still, neither channel gets a "confirm_resolved".
  remote_->attach(2, tx2, true);
  remote_->detach(1);
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(rx2.try_pop());
  EXPECT_FALSE(cloud_.try_pop());
  EXPECT_EQ(desktop_note().find("data")->find("expired")->as_bool(), true);
}

TEST_F(ConfirmRaceTest, WithoutAnyRouteTheRefusalIsImmediate) {
  auto guard = local_exec::Sensitive::create(home_, local_exec::SensitiveMode::Confirm);
  auto r = local_exec::Roots::create({home_})->with_guard(guard).for_op(local_exec::SensitiveOp::Read);
  // Called on the test's own thread: with the clock standing still, a resolve that waited for an
  // answer would hang here.
  EXPECT_FALSE(r.resolve(home_, ".aws/credentials"));
  EXPECT_FALSE(desk_.try_pop());
}

TEST_F(ConfirmRaceTest, DesktopAloneForAnExecAskWritesExactlyItsKeys) {
  local_exec::ConfirmAsk ask;
  ask.reason = "Agent 要运行的命令涉及 SSH 配置与密钥。";
  ask.path = "/etc/ssh";
  ask.op = local_exec::SensitiveOp::Exec;
  auto route = m3_->desktop_confirm("sess-2", home_.string());
  // Captures by reference are sound because answer is declared after ask and route: it is
  // destroyed first, and its destructor waits for the task.
  auto answer = std::async(std::launch::async, [&] { return route(ask); });
  json::Value data = *desktop_note().find("data");
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.as_object()) keys.push_back(k);
  // A vector comparison, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "path", "op", "reason", "timeout_ms"}));
  // A path outside home is shown unchanged, while one under home is shortened to "~/", as in the
  // credentials tests.
  EXPECT_EQ(data.find("path")->as_string(), "/etc/ssh");
  EXPECT_EQ(data.find("op")->as_string(), "exec");
  clock_->advance(60s);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(json::to_string(*desktop_note().find("data")),
            R"({"id":")" + data.find("id")->as_string() + R"(","session_id":"sess-2","expired":true})");
}

}  // namespace
