// The reconnect loop: each cycle runs one connection in a task of its own, raced against the
// stop token, then stops, waits or pauses before the next one.

#include "local_exec/channel/run_inner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "local_exec/channel/once.h"
#include "local_exec/session/reconnect_timing.h"
#include "logging/log.h"
#include "rt/backoff.h"
#include "rt/select.h"

namespace channel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using local_exec::ChannelState;
using std::chrono::milliseconds;

namespace {

// Three minutes, measured on the monotonic clock so that changes to the wall clock don't stretch
// or cut the window.
constexpr std::int64_t kRestartWindowMs = 180'000;

// The end of a connection task, filled when it finishes.
struct Finished {
  // Written before done is cancelled, so a reader that has seen done may dereference it. The
  // struct is shared, which lets a connection that was left behind still finish into valid memory.
  std::optional<ChannelEnd> end;
  rt::CancelToken done;
};

// Multiplies in floating point and drops the fraction: 1000 ms at 0.25 gives 250 ms, and a scale
// of 0 removes the pause.
milliseconds scaled(milliseconds d, double scale) {
  return milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
}

}  // namespace

// The mark on the session tells the task around run_inner() that the host ended the channel, so
// this end isn't reported to the service as one of the channel's own.
std::string stop_cancelled(ChannelSession& session, const SessionLog& log) {
  std::string reason = session.host_stop().value_or("revoked");
  session.mark_stopped_by_cancel();
  log("stopped", "reason=" + reason);
  session.set_state_with(ChannelState::Stopped, reason, std::nullopt);
  return reason;
}

asio::awaitable<std::string> run_inner(ChannelConfig config, ChannelOptions opt,
                                       std::shared_ptr<ChannelSession> session, std::shared_ptr<ExecRemote> remote,
                                       rt::CancelToken stop) {
  const SessionLog log = session_log(opt.log_dir, config.session_id);
  // Stored back into opt because opt is also handed to once(): the loop and its connections then
  // share one clock.
  if (!opt.clock) opt.clock = rt::system_clock();
  const std::shared_ptr<rt::Clock> clock = opt.clock;
  const std::function<double()> jitter = opt.rand01 ? opt.rand01 : std::function<double()>(random_id::rand01);
  const double scale = opt.backoff_scale;
  auto slots = std::make_shared<EndSlots>();
  auto ex = co_await asio::this_coro::executor;

  // Input to the backoff, raised after each pause or wait is chosen and set to 0 when a connection
  // was welcomed or a restart case applies. bump() stops at the maximum, since wrapping to 0 would
  // start the backoff over.
  std::uint32_t attempt = 0;
  std::optional<std::int64_t> window;  // monotonic start of the restart window
  // The class of the last bounded wait and how many waits it has used. A welcomed connection or a
  // server restart clears the class; an ordinary retry in between keeps the count.
  std::optional<std::string> wait_class;
  std::uint32_t wait_count = 0;
  // False while no window was opened. At an age of 179,999 ms the window is still young, at
  // 180,000 ms it isn't.
  auto young_window = [&] { return window && clock->mono_ms() - *window < kRestartWindowMs; };
  auto bump = [&] {
    if (attempt < UINT32_MAX) ++attempt;
  };

  log("start", "");
  for (;;) {
    if (stop.is_cancelled()) co_return stop_cancelled(*session, log);
    session->set_state_with(ChannelState::Connecting, std::nullopt, std::nullopt);
    // Not every branch below takes both slots, so leftovers are dropped here. Otherwise an old
    // close code or open error could be read as this connection's.
    slots->take_open_error();
    slots->take_close_code();

    auto fin = std::make_shared<Finished>();
    // A task of its own lets the loop walk away from a connection that is slow to end. An
    // exception counts as a plain retry, so it doesn't end the channel.
    asio::co_spawn(ex, once(remote, session, config, opt, stop, slots),
                   [fin](std::exception_ptr e, ChannelEnd end) {
                     fin->end = e ? ChannelEnd::retry() : std::move(end);
                     fin->done.cancel();
                   });
    {
      auto racing = fin->done.cancelled() || stop.cancelled();
      co_await std::move(racing);
    }
    // Tests the connection rather than the stop token: if both fired, the connection's own end is
    // still handled, and a pending stop is noticed at the next wait.
    if (!fin->done.is_cancelled()) {
      // Give the connection up to 2 s to close its link, then leave it behind.
      auto grace = rt::sleep_or_cancel(fin->done, *clock, milliseconds(2'000));
      co_await std::move(grace);
      // Whatever the connection reported during the grace time is ignored; the reason comes from
      // the stop.
      co_return stop_cancelled(*session, log);
    }
    ChannelEnd end = std::move(*fin->end);

    // The branches below fill one of two sets: pause and reason for a reconnect, or waiting_class,
    // interval and limit for a bounded wait.
    milliseconds pause{0};
    std::string reason;
    std::optional<std::string> waiting_class;  // the waiting branch
    milliseconds interval{0};
    std::uint32_t limit = 0;
    std::optional<std::string> wait_message;

    if (auto* s = std::get_if<ChannelEnd::Stop>(&end.v)) {
      if (!session->stopped_by_cancel()) logging::info("local_exec", "channel stopped", {{"reason", s->reason}});
      log("stopped", "reason=" + s->reason);
      session->set_state_with(ChannelState::Stopped, s->reason, std::nullopt);
      co_return s->reason;
    } else if (auto* d = std::get_if<ChannelEnd::Disconnected>(&end.v)) {
      // A welcome proves the channel worked, so backoff and wait count start over. A drop before
      // the welcome keeps both, and the pauses go on growing from where they were.
      if (d->welcomed) {
        attempt = 0;
        wait_class.reset();
      }
      auto code = slots->take_close_code();
      // 1011 (internal error) and 1013 (try again later) are standard WebSocket close codes.
      // Inside a young window they are put down to the restart and get the short restart delay;
      // outside it they back off like other drops.
      if (young_window() && (code == 1011 || code == 1013)) {
        attempt = 0;
        pause = scaled(restart::retry_delay(jitter()), scale);
        reason = "server_restart";
      } else {
        pause = rt::backoff_jittered(attempt, scale, jitter());
        reason = "reconnecting";
      }
    } else if (std::holds_alternative<ChannelEnd::ServerRestart>(end.v)) {
      wait_class.reset();
      // The first restart notice opens the window and spreads clients over up to 3 s: a jitter of
      // 0.5 gives 1500 ms, not changed by scale. A further notice within the window backs off by
      // attempt and leaves the start where it was.
      if (young_window()) {
        pause = rt::backoff_jittered(attempt, scale, jitter());
      } else {
        attempt = 0;
        window = clock->mono_ms();
        pause = milliseconds(static_cast<std::int64_t>(jitter() * 3'000.0));
      }
      reason = "server_restart";
    } else if (auto* r = std::get_if<ChannelEnd::Retry>(&end.v)) {
      auto err = slots->take_open_error();
      // A 502 or 503 on open can also start the window, but only when none was ever set. An
      // expired one is renewed by a restart notice alone.
      if (!window && err && (err->status == 502 || err->status == 503)) window = clock->mono_ms();
      std::optional<std::uint64_t> age_s;
      // Whole seconds, rounded down: 2500 ms gives 2. Without a window the age stays empty.
      if (window) age_s = static_cast<std::uint64_t>(clock->mono_ms() - *window) / 1000;
      const bool fast = err && restart::fast_retry(age_s, restart::OpenFailure{err->code, err->status,
                                                                             r->retry_after_ms.has_value()});
      // A fast retry takes precedence over the server's delay. That delay is otherwise used
      // exactly, with neither jitter nor scale, and backoff is the last choice.
      if (fast) {
        attempt = 0;
        pause = scaled(restart::retry_delay(jitter()), scale);
      } else if (r->retry_after_ms) {
        pause = milliseconds(*r->retry_after_ms);
      } else {
        pause = rt::backoff_jittered(attempt, scale, jitter());
      }
      // From here on just the label shown in the session state is chosen; the pause is already
      // fixed. No open error means the retry came from elsewhere, such as an exception in the
      // task.
      if (!err) {
        reason = "reconnecting";
      } else if (young_window() && (err->code == "NETWORK" || err->status == 502 || err->status == 503)) {
        reason = "server_restart";
      } else if (err->code == "SIGNED_OUT") {
        reason = "signed_out";
      } else if (err->code == "NETWORK") {
        reason = "network";
      } else {
        reason = "reconnecting";
      }
    } else if (std::holds_alternative<ChannelEnd::ComputerNotRunning>(end.v)) {
      waiting_class = "computer_not_running";
      interval = opt.not_running_wait;
      limit = opt.not_running_attempts;
    } else if (auto* o = std::get_if<ChannelEnd::RuntimeOutdated>(&end.v)) {
      waiting_class = "runtime_outdated";
      interval = opt.outdated_wait;
      limit = opt.outdated_attempts;
      wait_message = o->message;
    }

    if (waiting_class) {
      // Waits count per class, and another class starts at 0. With a limit of 3, ends seen at
      // counts 0, 1 and 2 each wait, and the fourth stops with attempts=3. A limit of 0 stops at
      // once.
      const std::uint32_t count = wait_class == waiting_class ? wait_count : 0;
      if (count >= limit) {
        logging::info("local_exec", "channel wait exhausted",
                      {{"reason", *waiting_class}, {"attempts", std::to_string(count)}});
        log("stopped", fmt::format("reason={} attempts={}", *waiting_class, count));
        session->set_state_with(ChannelState::Stopped, *waiting_class,
                                local_exec::RetryInfo{count, limit, wait_message});
        co_return *waiting_class;
      }
      wait_count = count + 1;
      wait_class = waiting_class;
      bump();
      log("wait", fmt::format("reason={} attempt={} retry_in_ms={}", *waiting_class, count + 1, interval.count()));
      session->set_state_with(ChannelState::Offline, *waiting_class,
                              local_exec::RetryInfo{count + 1, limit, wait_message});
      // A kick doesn't shorten this wait; the stop token does.
      auto sleeping = rt::sleep_or_cancel(stop, *clock, interval);
      if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return stop_cancelled(*session, log);
      continue;
    }

    // Logged before bump(), so the first reconnect shows attempt=1. The 1ull makes the sum 64 bits
    // wide, which keeps it right at the 32-bit maximum.
    log("reconnect", fmt::format("attempt={} retry_in_ms={} reason={}", attempt + 1ull, pause.count(), reason));
    bump();
    session->set_state_with(ChannelState::Offline, reason, std::nullopt);
    // Read before the wait begins, as the mark against which changed() detects a new kick.
    const std::uint64_t kick_seen = session->kicks().get().second;
    auto pausing = clock->sleep(pause) || stop.cancelled() || session->kicks().changed(kick_seen);
    auto woke = co_await std::move(pausing);
    // Checked before the index, so a stop that fires together with the timer or a kick still wins.
    if (stop.is_cancelled()) co_return stop_cancelled(*session, log);
    // Index 2 is the third operand of the wait, the kick. It replaces the rest of the pause with a
    // short random one, so that kicked clients don't return all at once: a jitter of 0.4 gives 600
    // ms. The attempt count stays as it is.
    if (woke.index() == 2) {
      const milliseconds pause2(static_cast<std::int64_t>(jitter() * 1'500.0));
      log("kicked", fmt::format("retry_in_ms={}", pause2.count()));
      auto sleeping = rt::sleep_or_cancel(stop, *clock, pause2);
      if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return stop_cancelled(*session, log);
    }
  }
}

}  // namespace channel
