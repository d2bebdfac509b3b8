// Confirmations over the exec channel raced against the desktop route: the frames, the first
// answer winning, the time limit on an injected clock, lost connections and negotiation.

#include <gtest/gtest.h>

#include <future>

#include "eventually.h"
#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "local_exec/policy/remote_confirm.h"

namespace {

using namespace std::chrono_literals;
using local_exec::ConfirmAsk;
using local_exec::ConfirmCtx;
using local_exec::RemoteConfirms;
using local_exec::SensitiveOp;
using testing_support::eventually;

using testing_support::json_of;

// The test thread plays the cloud: it reads frames from rx_, feeds answers to on_answer and moves
// the clock, while the question waits on another thread.
class RemoteConfirmTest : public ::testing::Test {
 protected:
  RemoteConfirmTest() {
    auto [tx, rx] = rt::channel<std::string>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    // Connection 1 is attached with remote confirmation negotiated, so questions go out on tx_.
    confirms_->attach(1, tx_, true);
  }

  ConfirmCtx ctx(std::string op = "read", std::optional<std::string> command = {}) {
    return ConfirmCtx{"req-7", std::move(op), std::move(command), std::nullopt, confirms_};
  }
  static ConfirmAsk question() {
    ConfirmAsk a;
    a.reason = "Agent 需要读取 AWS 凭据。";
    a.path = "/home/u/.aws/credentials";
    a.op = SensitiveOp::Read;
    return a;
  }
  // Asking blocks until there is an answer, hence the separate thread. The future's destructor
  // waits for that thread, so each question must be settled before its test ends.
  std::future<bool> ask(ConfirmCtx c, local_exec::DesktopConfirm desktop = {}) {
    return std::async(std::launch::async, [c = std::move(c), desktop = std::move(desktop)] {
      return remote_confirm::ask(c, desktop, question(), "/home/u");
    });
  }
  // The next frame the helper sent, read within a bound.
  json::Value frame() {
    // The asking thread may not have sent yet, so this polls. Every call consumes one frame, and a
    // test has to read them in the order sent.
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] { return (got = rx_.try_pop()).has_value(); })) << "no frame";
    return got ? json_of(*got) : json::Value();
  }

  // Milliseconds for 03:04:05.678 UTC on 2026-01-02; the 60 s limit yields the 03:05:05.678
  // expected in the frame.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'767'323'045'678);
  // Declared after clock_, because members are initialized in that order and this one takes the
  // clock.
  std::shared_ptr<RemoteConfirms> confirms_ = std::make_shared<RemoteConfirms>(60s, clock_);
  rt::Sender<std::string> tx_;
  rt::Receiver<std::string> rx_;
};

TEST_F(RemoteConfirmTest, CloudAnswerAllowsAndIsResolvedRemote) {
  auto allowed = ask(ctx());
  json::Value f = frame();
  const std::string id = f.find("confirm_id")->as_string();
  // The prefix cf_, a one-digit question number, an underscore and 32 more characters: 37 in all.
  EXPECT_EQ(id.size(), 3 + 1 + 1 + 32u);
  EXPECT_TRUE(id.starts_with("cf_1_"));
  // The home folder given to ask is shortened to a tilde in the path.
  EXPECT_EQ(json::to_string(f), R"({"type":"confirm","confirm_id":")" + id +
                                    R"(","request_id":"req-7","path":"~/.aws/credentials","op":"read",)"
                                    R"("reason":"Agent 需要读取 AWS 凭据。","expires_at":"2026-01-02T03:05:05.678Z"})");
  // An allow for an unknown id must leave the open question waiting. The next answer has the right
  // id and is accepted even without a type.
  confirms_->on_answer(json_of(R"({"type":"confirm_answer","confirm_id":"cf_9_x","decision":"allow"})"));
  confirms_->on_answer(json_of(R"({"confirm_id":")" + id + R"(","decision":"allow"})"));
  EXPECT_TRUE(allowed.get());
  EXPECT_EQ(json::to_string(frame()),
            R"({"type":"confirm_resolved","confirm_id":")" + id + R"(","decision":"allow","by":"remote"})");
}

TEST_F(RemoteConfirmTest, DecisionOtherThanAllowRefusesAndIdsCount) {
  // Anything but the exact string allow refuses: other case, another word, or a boolean true.
  for (const char* decision : {R"("Allow")", R"("yes")", "true"}) {
    auto allowed = ask(ctx());
    const std::string id = frame().find("confirm_id")->as_string();
    confirms_->on_answer(json_of(R"({"confirm_id":")" + id + R"(","decision":)" + decision + "}"));
    EXPECT_FALSE(allowed.get()) << decision;
    // Reading the resolved frame also clears it, so the next round's first frame is its own
    // question.
    EXPECT_EQ(frame().find("by")->as_string(), "remote");
  }
  auto allowed = ask(ctx());
  // Three questions came before, so the number in the id counts questions, not connections.
  EXPECT_TRUE(frame().find("confirm_id")->as_string().starts_with("cf_4_"));
  confirms_->on_answer(json_of(R"({"confirm_id":5})"));  // not a string: ignored
  // The question's frame was read first, so its expiry was already fixed when the clock moves.
  clock_->advance(60s);
  EXPECT_FALSE(allowed.get());
}

TEST_F(RemoteConfirmTest, DesktopFirstWinsAndSilenceTimesOut) {
  std::promise<void> asked;
  auto desktop = [&](const ConfirmAsk& a) {
    // While a remote answer is possible, the desktop route is given a means of learning that it
    // was dismissed.
    EXPECT_TRUE(a.dismissed);
    asked.set_value();
    return true;
  };
  auto allowed = ask(ctx(), desktop);
  std::string id = frame().find("confirm_id")->as_string();
  asked.get_future().wait();
  EXPECT_TRUE(allowed.get());
  EXPECT_EQ(json::to_string(frame()),
            R"({"type":"confirm_resolved","confirm_id":")" + id + R"(","decision":"allow","by":"local"})");

  // A desktop route that never answers on its own is dismissed once the limit passes.
  std::atomic<bool> desktop_gave_up{false};
  auto silent = [&](const ConfirmAsk& a) {
    while (!a.is_dismissed()) std::this_thread::sleep_for(1ms);
    desktop_gave_up = true;
    // This late yes comes after the limit and must not change the refusal.
    return true;
  };
  auto timed_out = ask(ctx(), silent);
  id = frame().find("confirm_id")->as_string();
  clock_->advance(59s);
  // At 59 s the question is still open; the 150 ms are real time, to let a wrong early answer
  // show. One more second reaches the limit.
  EXPECT_EQ(timed_out.wait_for(150ms), std::future_status::timeout);
  clock_->advance(1s);
  EXPECT_FALSE(timed_out.get());
  EXPECT_EQ(json::to_string(frame()),
            R"({"type":"confirm_resolved","confirm_id":")" + id + R"(","decision":"deny","by":"timeout"})");
  // The desktop route can still be finishing after ask has returned. Waiting for it keeps the flag
  // it refers to alive until it is written.
  EXPECT_TRUE(eventually([&] { return desktop_gave_up.load(); }));
}

TEST_F(RemoteConfirmTest, LostConnectionRefusesWithoutResolvedOnTheNewOne) {
  auto allowed = ask(ctx());
  const std::string id = frame().find("confirm_id")->as_string();
  auto [tx2, rx2] = rt::channel<std::string>();
  // The new connection arrives before the old one is detached. The late detach of 1 must end the
  // old question and leave connection 2 enabled.
  confirms_->attach(2, tx2, true);
  confirms_->detach(1);
  EXPECT_FALSE(allowed.get());
  // A late allow for the refused question changes nothing and puts no frame on the new connection.
  confirms_->on_answer(json_of(R"({"confirm_id":")" + id + R"(","decision":"allow"})"));
  EXPECT_FALSE(rx2.try_pop());
  EXPECT_TRUE(confirms_->enabled());
  confirms_->detach(2);
  EXPECT_FALSE(confirms_->enabled());
}

// The question's command and purpose travel as the question gives them (shown and cut where it
// was made), not as the request context holds them; a path is shown with its control characters
// escaped.
TEST_F(RemoteConfirmTest, TheFrameCarriesTheCommandOfTheQuestion) {
  ConfirmAsk with_command = question();
  // Here the backslash and r are two characters, already escaped, while the context below holds a
  // real carriage return. The frame shows which of the two was used.
  with_command.command = "cat ~/.aws/credentials\\r";
  // The path holds a real carriage return, which is escaped only when the frame is built.
  with_command.path = "/home/u/.aws/x\ry";
  with_command.agent_purpose = "tidy\\u202eup";
  ConfirmCtx raw = ctx("exec", "cat ~/.aws/credentials\r");
  raw.agent_purpose = "tidy\u202eup";
  auto exec = std::async(std::launch::async, [&] { return remote_confirm::ask(raw, {}, with_command, "/home/u"); });
  json::Value f = frame();
  EXPECT_EQ(f.find("path")->as_string(), "~/.aws/x\\ry");
  EXPECT_EQ(f.find("command")->as_string(), "cat ~/.aws/credentials\\r");
  EXPECT_EQ(f.find("agent_purpose")->as_string(), "tidy\\u202eup");
  confirms_->on_answer(json_of(R"({"confirm_id":")" + f.find("confirm_id")->as_string() + R"(","decision":"deny"})"));
  EXPECT_FALSE(exec.get());
  // Discards the resolved frame, so the next read gets the second question.
  frame();

  auto read = ask(ctx("read", "cat x"));
  f = frame();
  // The context has a command but the question has none, so the frame carries none.
  EXPECT_FALSE(f.find("command"));
  confirms_->on_answer(json_of(R"({"confirm_id":")" + f.find("confirm_id")->as_string() + R"(","decision":"allow"})"));
  EXPECT_TRUE(read.get());
}

TEST_F(RemoteConfirmTest, WithoutNegotiationTheDesktopDecidesAlone) {
  // A connection without negotiation takes over, which turns remote confirmation off.
  confirms_->attach(3, tx_, false);
  EXPECT_FALSE(confirms_->enabled());
  EXPECT_FALSE(ask(ctx()).get());  // no route at all: refused at once
  // With no race there is nothing to dismiss the desktop route, so dismissed is unset and its
  // answer stands.
  EXPECT_TRUE(ask(ctx(), [](const ConfirmAsk& a) { return !a.dismissed; }).get());
  EXPECT_FALSE(rx_.try_pop());
  // Without a context the desktop route decides, and with neither the question is refused.
  EXPECT_TRUE(remote_confirm::ask(std::nullopt, [](const ConfirmAsk&) { return true; }, question(), "/"));
  EXPECT_FALSE(remote_confirm::ask(std::nullopt, {}, question(), "/"));
}

TEST(RemoteConfirmWords, NegotiateAndPurpose) {
  EXPECT_TRUE(remote_confirm::negotiate(json_of(R"({"remote_confirm":true})")));
  // Only a boolean true counts; a string or a number that looks like it does not.
  for (const char* w : {R"({})", R"({"remote_confirm":"true"})", R"({"remote_confirm":1})"})
    EXPECT_FALSE(remote_confirm::negotiate(json_of(w))) << w;

  json::Value blank("   "), text("  tidy up  "), num(3);
  EXPECT_FALSE(remote_confirm::agent_purpose(&blank));
  EXPECT_FALSE(remote_confirm::agent_purpose(&num));
  EXPECT_FALSE(remote_confirm::agent_purpose(nullptr));
  EXPECT_EQ(remote_confirm::agent_purpose(&text), "tidy up");
  // Of 200 characters the first 120 are kept: 119 x and a space. The space is trimmed after the
  // cut, which leaves 119.
  json::Value long_text(std::string(119, 'x') + " " + std::string(80, 'y'));
  EXPECT_EQ(remote_confirm::agent_purpose(&long_text), std::string(119, 'x'));
  // With no space at the cut, the full 120 characters remain.
  json::Value wide(std::string(200 * 3 / 3, 'z'));
  EXPECT_EQ(remote_confirm::agent_purpose(&wide)->size(), 120u);
}

}  // namespace
