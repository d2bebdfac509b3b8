// The reconnect loop with an injected clock and jitter: pauses by attempt, the restart
// window, server waits, bounded waiting, kicks and the stop token.

#include <deque>

#include "exec_channel_support.h"
#include "local_exec/channel/run_inner.h"

namespace exec_channel_test {
namespace {

// Answers opens from a script; once it runs dry every open is refused as archived.
class ScriptedRemote final : public channel::ExecRemote {
 public:
  // Answers in script order and counts the open before it looks at the script, so refused opens
  // count too. The body has no co_await, so the lock never spans a suspension.
  boost::asio::awaitable<channel::OpenResult> open_as(std::string, std::string, std::optional<std::string>) override {
    std::lock_guard lock(m);
    ++opens;
    // The dry-script refusal is what ends a run: the tests that let the script run out expect the
    // loop to finish with "session_gone", and f.get() relies on that to return.
    if (script.empty()) {
      channel::OpenError e;
      e.code = "CONFLICT";
      e.reason = "archived";
      co_return std::unexpected(e);
    }
    auto r = std::move(script.front());
    script.pop_front();
    co_return r;
  }
  boost::asio::awaitable<std::optional<std::string>> authorization() override { co_return std::nullopt; }
  // Queues one refused open. Arguments left out stay unset in the error, so refuse("NETWORK")
  // carries a code but no status, server wait or reason.
  void refuse(std::string code, std::optional<std::uint16_t> status = {}, std::optional<std::uint64_t> after = {},
              std::optional<std::string> reason = {}) {
    channel::OpenError e;
    e.code = std::move(code);
    e.status = status;
    e.retry_after_ms = after;
    e.reason = std::move(reason);
    std::lock_guard lock(m);
    script.push_back(std::unexpected(e));
  }
  void ticket(std::string url) {
    std::lock_guard lock(m);
    script.push_back(channel::ExecTicket{std::move(url), "tk", {}, {}, {}});
  }
  int open_count() {
    std::lock_guard lock(m);
    return opens;
  }
  std::mutex m;
  std::deque<channel::OpenResult> script;
  int opens = 0;
};

class ExecChannelLoop : public ChannelFixture {
 protected:
  // Starts the loop on the fixture's runtime objects; the future yields the stop reason. Tests
  // change opt_ before they call this.
  std::future<std::string> run() {
    return rt::spawn_future(channel::run_inner(config_, opt_, session_, remote_, stop_));
  }
  // Waits for the n-th "reconnect" line and gives its detail.
  std::string reconnect(std::size_t n, std::string_view event = "event=reconnect ") {
    // n counts from 1. Each poll reads the whole log again, so the count restarts with it. The
    // result is the text after the event, or an empty string with a test failure when the line
    // never comes. The space that ends the event keeps it from matching a longer event name.
    std::string found;
    EXPECT_TRUE(testing_support::eventually([&] {
      std::size_t seen = 0;
      for (const auto& l : log_lines()) {
        auto at = l.find(event);
        if (at != std::string::npos && ++seen == n) {
          found = l.substr(at + event.size());
          return true;
        }
      }
      return false;
    })) << "no " << event << "#" << n;
    return found;
  }
  // Lets the loop's pause run out.
  void elapse(std::chrono::milliseconds d) {
    // The clock may move only once the loop sleeps; a sleep begun after the move would be measured
    // from the later time and not end.
    ASSERT_TRUE(testing_support::eventually([&] { return clock_->sleepers() > 0; }));
    clock_->advance(d);
  }

  std::shared_ptr<ScriptedRemote> remote_ = std::make_shared<ScriptedRemote>();
  rt::CancelToken stop_;
};

TEST_F(ExecChannelLoop, PausesGrowByAttemptAndFollowTheServer) {
  // Six equal refusals walk the whole backoff table: 1, 2, 5, 10 and 30 s, then 30 s again because
  // the last step repeats.
  for (int i = 0; i < 6; ++i) remote_->refuse("BUSY", 500);
  // The server's own wait wins over the table: attempt 7 pauses 12 s, not 30 s. The three refusals
  // after it have pauses chosen by their code, while the attempt count runs on.
  remote_->refuse("BUSY", 429, 12'000);
  remote_->refuse("RATE_LIMITED");
  remote_->refuse("SIGNED_OUT");
  remote_->refuse("NETWORK");
  auto f = run();
  const char* want[] = {
      "attempt=1 retry_in_ms=1000 reason=reconnecting",  "attempt=2 retry_in_ms=2000 reason=reconnecting",
      "attempt=3 retry_in_ms=5000 reason=reconnecting",  "attempt=4 retry_in_ms=10000 reason=reconnecting",
      "attempt=5 retry_in_ms=30000 reason=reconnecting", "attempt=6 retry_in_ms=30000 reason=reconnecting",
      "attempt=7 retry_in_ms=12000 reason=reconnecting", "attempt=8 retry_in_ms=5000 reason=reconnecting",
      "attempt=9 retry_in_ms=30000 reason=signed_out",   "attempt=10 retry_in_ms=30000 reason=network",
  };
  // The same pauses as in the lines above, in numbers for the clock; the two arrays must be
  // changed together.
  const std::int64_t pauses[] = {1000, 2000, 5000, 10000, 30000, 30000, 12000, 5000, 30000, 30000};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(reconnect(i + 1), want[i]);
    // The line is logged before the state is set; once the loop sleeps, both are done.
    ASSERT_TRUE(testing_support::eventually([&] { return clock_->sleepers() > 0; }));
    EXPECT_EQ(session_->state().first, ChannelState::Offline);
    // Stops 1 ms short to show that the pause is not cut: at 999 ms of the first pause there is
    // still one open, and the last millisecond lets the second go out.
    elapse(std::chrono::milliseconds(pauses[i] - 1));
    EXPECT_EQ(remote_->open_count(), static_cast<int>(i + 1));
    clock_->advance(1ms);
  }
  // The ten scripted refusals are used up, so the eleventh open is answered as archived.
  EXPECT_EQ(f.get(), "session_gone");
  EXPECT_EQ(session_->state(), std::make_pair(ChannelState::Stopped, std::optional<std::string>("session_gone")));
  EXPECT_TRUE(logged("event=stopped reason=session_gone"));
}

TEST_F(ExecChannelLoop, RestartWindow) {
  // An open refused with 503 starts the window: a quick retry of 2.5 s (scaled) as a restart.
  opt_.backoff_scale = 0.5;
  // 2500 ms times the scale of 0.5 gives the 1250 ms expected below.
  remote_->refuse("UNAVAILABLE", 503);
  // Falls 1250 ms into the window, so it is still reported as a restart with attempt 1, not as a
  // network failure.
  remote_->refuse("NETWORK");
  // A server wait ends the quick retries even inside the window. It is not scaled: 12,000 ms stays
  // 12,000 ms.
  remote_->refuse("BUSY", 429, 12'000);
  auto f = run();
  EXPECT_EQ(reconnect(1), "attempt=1 retry_in_ms=1250 reason=server_restart");
  elapse(1250ms);
  EXPECT_EQ(reconnect(2), "attempt=1 retry_in_ms=1250 reason=server_restart");
  elapse(1250ms);
  EXPECT_EQ(reconnect(3), "attempt=2 retry_in_ms=12000 reason=reconnecting");
  elapse(12'000ms);
  EXPECT_EQ(f.get(), "session_gone");
}

TEST_F(ExecChannelLoop, CloseCodesInAndOutOfTheWindow) {
  // One ticket for each serve() below; the fifth open finds the script dry and ends the loop.
  for (int i = 0; i < 4; ++i) remote_->ticket(server_.ws_url("/exec"));
  auto f = run();
  auto serve = [&](std::uint16_t code) {
    auto peer = accept_channel(*session_, R"({"type":"welcome"})");
    // A failed ASSERT leaves only this lambda, and the test goes on after the serve() call.
    ASSERT_TRUE(peer);
    peer->close(code);
  };
  serve(1012);  // a new window: up to 3 s, unscaled
  // The fixture's fixed jitter of 0.5 takes half of the 3 s.
  EXPECT_EQ(reconnect(1), "attempt=1 retry_in_ms=1500 reason=server_restart");
  elapse(1500ms);
  serve(1013);  // inside the window: the quick retry
  EXPECT_EQ(reconnect(2), "attempt=1 retry_in_ms=2500 reason=server_restart");
  elapse(2500ms);
  serve(1012);  // 4 s into the window: the backoff, the window kept
  // 1500 + 2500 ms have passed since the first close. The attempt moves on to 2 and its 2000 ms
  // step, but the reason stays server_restart.
  EXPECT_EQ(reconnect(3), "attempt=2 retry_in_ms=2000 reason=server_restart");
  // Far more than the 2000 ms pause needs: the one jump wakes the loop and also puts the clock 184
  // s past the start of the window.
  elapse(180'000ms);
  serve(1013);  // the window is over: a plain reconnect
  EXPECT_EQ(reconnect(4), "attempt=1 retry_in_ms=1000 reason=reconnecting");
  elapse(1000ms);
  EXPECT_EQ(f.get(), "session_gone");
}

TEST_F(ExecChannelLoop, BoundedWaitingRunsOut) {
  opt_.not_running_attempts = 2;
  remote_->refuse("UNAVAILABLE_COMPUTER");
  remote_->refuse("BUSY", 500);  // a retry between waits keeps the count
  remote_->refuse("ENV_NOT_READY");
  // The third refusal of the waiting kind, one more than the two allowed.
  remote_->refuse("ENV_NOT_READY");
  auto f = run();
  EXPECT_EQ(reconnect(1, "event=wait "), "reason=computer_not_running attempt=1 retry_in_ms=30000");
  elapse(30'000ms);
  // The wait before it took attempt 1 of the backoff, so this retry is attempt 2. The waits keep a
  // count of their own, which is why the next one below is also 2.
  EXPECT_EQ(reconnect(1), "attempt=2 retry_in_ms=2000 reason=reconnecting");
  elapse(2'000ms);
  EXPECT_EQ(reconnect(2, "event=wait "), "reason=computer_not_running attempt=2 retry_in_ms=30000");
  elapse(30'000ms);
  // No elapse() comes before this: the refusal over the limit ends the loop without another pause.
  EXPECT_EQ(f.get(), "computer_not_running");
  EXPECT_TRUE(logged("event=stopped reason=computer_not_running attempts=2"));
  EXPECT_EQ(remote_->open_count(), 4);
}

TEST_F(ExecChannelLoop, KickShortensAPauseAndTheTokenEndsIt) {
  for (int i = 0; i < 5; ++i) remote_->refuse("BUSY", 500);
  remote_->refuse("BUSY", 500);
  auto f = run();
  // 30 s covers each of the first four pauses, the longest being 10 s, so the loop arrives at the
  // fifth.
  for (std::size_t i = 1; i <= 4; ++i) {
    reconnect(i);
    elapse(30'000ms);
  }
  EXPECT_EQ(reconnect(5), "attempt=5 retry_in_ms=30000 reason=reconnecting");
  ASSERT_TRUE(testing_support::eventually([&] { return clock_->sleepers() > 0; }));
  // A changed counter is the whole signal. It has to come while the loop sleeps, hence the wait
  // above.
  session_->kicks().modify([](std::uint64_t& v) { ++v; });
  EXPECT_EQ(reconnect(1, "event=kicked "), "retry_in_ms=750");
  elapse(750ms);
  // The kick shortened the pause but did not reset the count, so the next failure is attempt 6.
  EXPECT_EQ(reconnect(6), "attempt=6 retry_in_ms=30000 reason=reconnecting");
  ASSERT_TRUE(testing_support::eventually([&] { return clock_->sleepers() > 0; }));
  // Set before the cancel, so that the reason is in place when the loop wakes to stop.
  session_->set_host_stop("parked");
  stop_.cancel();
  // The clock has not moved since the 30 s pause began, so it is the token that ends it. The open
  // count of 6 below shows that no further open was tried.
  EXPECT_EQ(f.get(), "parked");
  EXPECT_EQ(remote_->open_count(), 6);
  EXPECT_TRUE(session_->stopped_by_cancel());
  EXPECT_TRUE(logged("event=stopped reason=parked"));
}

}  // namespace
}  // namespace exec_channel_test
