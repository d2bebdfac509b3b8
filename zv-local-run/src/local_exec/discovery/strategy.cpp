// Feed mode (notices applied or turned into pulls, fallback, wake and token pulls, backoff
// after failed pulls) and long-poll mode (digest-aware polls interrupted by any notice).

#include "local_exec/discovery/strategy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "local_exec/discovery/abandon.h"
#include "local_exec/discovery/notify.h"
#include "local_exec/discovery/view.h"
#include "logging/log.h"
#include "rt/backoff.h"
#include "rt/notify.h"
#include "rt/runtime.h"

namespace discovery {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Item = NoticeItem;

// Keeps the local sessions in step with the server in one of two modes, chosen again whenever the
// running one returns. Feed mode is entered when the link is connected, offers session changes and
// no fallback period is running; otherwise the sessions are long-polled. Both share one
// StrategyState: feed mode advances its cursor and view and applies the list made from them, while
// long polling applies the server's list and remembers its digest. Fallback periods are also kept
// there, so that they outlast the mode that set them.
std::string_view trigger_name(Trigger t) {
  switch (t) {
    case Trigger::Enter: return "enter";
    case Trigger::Gap: return "gap";
    case Trigger::NoItems: return "no_items";
    case Trigger::ExecSessions: return "exec_sessions";
    case Trigger::Lagged: return "lagged";
    case Trigger::Fallback: return "fallback";
    case Trigger::Wake: return "wake";
    case Trigger::Token: return "token";
    case Trigger::Retry: return "retry";
  }
  return "enter";
}

namespace strategy {
namespace {

constexpr milliseconds kTokenQuiet{30'000};

// Sleeps until the monotonic instant, or forever without one.
asio::awaitable<void> sleep_until(rt::Clock& clock, std::optional<std::int64_t> at) {
  if (!at) {
    // Nothing notifies this local object, so the wait ends only when the race around it is decided
    // by another branch.
    rt::Notify never;
    auto wait = never.wait();
    co_await std::move(wait);
    co_return;
  }
  // An instant already past gives a sleep of zero, not a negative one.
  auto sleep = clock.sleep(milliseconds(std::max<std::int64_t>(0, *at - clock.mono_ms())));
  co_await std::move(sleep);
}

// Unset counts as long poll, since a cursor can be dropped before the first mode is chosen.
bool longpoll_mode_now(const Metrics& m) { return m.mode() != Mode::Feed; }

asio::awaitable<void> apply_step(Discovery& d, StrategyState& st) {
  auto list = view::list(st.view);
  // last_applied is empty at the start and after a long poll has applied a list; then the list
  // goes out whatever it holds.
  if (st.last_applied && view::same_list(*st.last_applied, list)) co_return;
  auto call = d.apply->apply(list);
  co_await std::move(call);
  // Remembered only once the call has ended, so a list whose apply threw is offered again by the
  // next step.
  st.last_applied = std::move(list);
}

asio::awaitable<void> drop_cursor(Discovery& d, StrategyState& st) {
  // Before the first load a cursor may still lie in the store although none is held here, so only
  // a loaded state without one has nothing to drop.
  if (!st.cursor && st.loaded) co_return;
  if (!st.scope) {
    auto ask = d.api->scope();
    st.scope = co_await std::move(ask);
  }
  if (st.scope) {
    auto clearing = rt::spawn_blocking([&] { d.cursors->clear(*st.scope); });
    co_await std::move(clearing);
  }
  bool had = st.cursor.has_value();
  st.cursor.reset();
  // The view is the result of the changes up to the cursor, so neither is kept without the other.
  st.view = View{};
  st.loaded = true;
  d.metrics->cursor = -1;
  if (had) d.metrics->log(longpoll_mode_now(*d.metrics), "cursor_dropped");
}

// Waits out a pause; false when the token or a link change cut it short.
asio::awaitable<bool> pause(Discovery& d, const rt::CancelToken& cancel, device_mux::LinkInfo link, milliseconds p) {
  auto race = d.clock().sleep(p) || cancel.cancelled() || d.notify->link_changed(link);
  auto r = co_await std::move(race);
  // Index 0 is the sleep, the first operand; the other two mean that the caller should leave its
  // mode.
  co_return r.index() == 0;
}

asio::awaitable<void> load_scope(Discovery& d, StrategyState& st) {
  auto ask = d.api->scope();
  std::optional<std::string> scope = co_await std::move(ask);
  // A state already loaded for this scope is kept, so coming back to feed mode does not read the
  // store again. Another user or machine gives another scope, and then the old cursor and view are
  // emptied before the stored ones are read.
  if (!(scope == st.scope && st.loaded)) {
    if (scope != st.scope) {
      st.cursor.reset();
      st.view = View{};
    }
    st.scope = scope;
    st.loaded = true;
    if (scope) {
      auto loading = rt::spawn_blocking([&] {
        d.cursors->retain_only(*scope);
        return d.cursors->load(*scope);
      });
      if (auto saved = co_await std::move(loading)) {
        st.cursor = saved->rev;
        st.view = std::move(saved->view);
      }
    }
  }
  d.metrics->cursor = st.cursor.value_or(-1);
}

// One stay in feed mode. Only one trigger is pending at a time, and a later one replaces it
// without loss, because every trigger leads to the same pull and differs only in logging and
// counting. It starts as Enter, so a pull comes before the first wait.
struct FeedRun {
  Discovery& d;
  StrategyState& st;
  const rt::CancelToken& cancel;
  device_mux::LinkInfo link;
  std::optional<Trigger> pending = Trigger::Enter;
  std::uint32_t fails = 0;
  std::int64_t fallback_at = 0;
  std::optional<std::int64_t> last_token;

  std::int64_t now() const { return d.clock().mono_ms(); }

  // False when the mode is to be left.
  asio::awaitable<bool> pull(Trigger t) {
    auto call = feed::pull(d, st, cancel);
    auto r = co_await std::move(call);
    // A cancelled pull also comes back as an error, so this check goes first; otherwise it would
    // count as a failure.
    if (cancel.is_cancelled()) co_return false;
    if (r) {
      // Stored before it is applied. If the process ends in between, the next run loads this view,
      // and since last_applied is not stored, its first successful pull sends the list out.
      auto persisting = persist(d, st);
      co_await std::move(persisting);
      bool quiet = t == Trigger::Fallback && !r->reset && r->applied == 0;
      // Changes found by the periodic pull are ones that no notice had brought, so they count as a
      // miss.
      if (t == Trigger::Fallback && !r->reset && r->applied != 0) ++d.metrics->notify_miss;
      if (!quiet)
        d.metrics->log(false, fmt::format("pull trigger={} reset={} applied={} pages={}", trigger_name(t),
                                          r->reset ? "true" : "false", r->applied, r->pages));
      {
        auto step = apply_step(d, st);
        co_await std::move(step);
      }
      fails = 0;
      fallback_at = now() + d.config.fallback_interval.count();
      co_return true;
    }
    if (r.error().disabled) {
      {
        auto step = drop_cursor(d, st);
        co_await std::move(step);
      }
      // Read by on_notify, which long-polls until this instant has passed.
      st.fallback_until = now() + d.config.disabled_for.count();
      d.metrics->log(false, "session_changes_disabled");
      co_return false;
    }
    ++fails;
    d.metrics->log(false, fmt::format("pull_failed trigger={} fails={} error={}", trigger_name(t), fails,
                                      r.error().text));
    // With max_fails 3, the first and second failures wait with backoff steps 0 and 1 and then
    // retry. The third drops the cursor and leaves for long polling.
    if (fails < d.config.max_fails) {
      auto wait = pause(d, cancel, link, rt::backoff_jittered(fails - 1, d.config.backoff_scale, d.rand01()));
      if (!co_await std::move(wait)) co_return false;
      pending = Trigger::Retry;
      co_return true;
    }
    {
      auto step = drop_cursor(d, st);
      co_await std::move(step);
    }
    st.fallback_until = now() + d.config.fallback_interval.count();
    co_return false;
  }

  asio::awaitable<void> on_notice(const MuxNotify& n) {
    if (n.kind == "session_changes") {
      st.last_feed_notify = now();
      // Without a cursor there is nothing to compare the revision with, so the notice's items are
      // left alone and a pull fetches the state.
      if (!st.cursor) {
        pending = Trigger::NoItems;
        co_return;
      }
      auto outcome = feed::receive(*st.cursor, n);
      switch (outcome.kind) {
        case feed::Outcome::Kind::Nothing: break;
        case feed::Outcome::Kind::Pull:
          if (outcome.gap) {
            ++d.metrics->notify_gap;
            d.metrics->log(false, fmt::format("notify_gap rev={} prev_rev={}", n.rev.value_or(0), n.prev_rev.value_or(0)));
            pending = Trigger::Gap;
          } else {
            pending = Trigger::NoItems;
          }
          break;
        case feed::Outcome::Kind::Apply:
          for (const SessionChange& c : outcome.changes) view::apply(st.view, c);
          // The cursor moves to the notice's own revision, even when the filter left no changes to
          // apply.
          st.cursor = outcome.cursor;
          {
            auto persisting = persist(d, st);
            co_await std::move(persisting);
          }
          {
            auto step = apply_step(d, st);
            co_await std::move(step);
          }
          break;
      }
    } else if (n.kind == "exec_sessions") {
      // An exec_sessions notice close behind a session_changes one is taken as a repeat and only
      // counted. With a window of 2000 ms, one that comes 500 ms later is counted and one 3000 ms
      // later starts a pull.
      if (!st.last_feed_notify || now() - *st.last_feed_notify > d.config.legacy_window.count()) {
        pending = Trigger::ExecSessions;
      } else {
        ++d.metrics->notify_legacy_dup;
        logging::debug("local_exec", "notify_legacy_dup", {{"event", "discovery"}});
      }
    }
  }

  asio::awaitable<void> run() {
    d.metrics->set_mode(false, "session_changes");
    {
      auto step = load_scope(d, st);
      co_await std::move(step);
    }
    link = d.notify->link();
    // Subscribed before the entering pull, so notices sent while it runs wait in the inbox and are
    // then checked against the new cursor.
    auto inbox = NoticeInbox::start(d.notify->subscribe());
    fallback_at = now() + d.config.fallback_interval.count();
    WakeClock wake(d.clock());
    for (;;) {
      if (pending) {
        Trigger t = *pending;
        pending.reset();
        auto step = pull(t);
        if (!co_await std::move(step)) co_return;
        continue;
      }
      // The result's index follows the order of these operands, so the cases below must change
      // with them.
      auto race = cancel.cancelled() || d.notify->link_changed(link) || inbox->ready() ||
                  sleep_until(d.clock(), fallback_at) || d.api->token_arrived() || d.clock().sleep(d.config.wake_tick);
      auto r = co_await std::move(race);
      switch (r.index()) {
        case 0:
        case 1: co_return;
        case 2: {
          auto taken = inbox->take();
          if (!taken) break;
          const Item& item = *taken;
          if (item.kind == Item::Kind::Closed) co_return;
          if (item.kind == Item::Kind::Lagged) {
            // What the lost notices held is unknown, but a pull from the cursor brings it.
            pending = Trigger::Lagged;
          } else if (item.value) {
            {
              auto step = on_notice(*item.value);
              co_await std::move(step);
            }
          }
          break;
        }
        case 3: pending = Trigger::Fallback; break;
        case 4:
          // Measured from the last token that caused a pull; ignored ones do not extend the quiet
          // time, so frequent tokens still lead to a pull now and then.
          if (!last_token || now() - *last_token >= kTokenQuiet.count()) {
            last_token = now();
            pending = Trigger::Token;
          }
          break;
        // The tick has no work of its own; it brings the loop to the two checks below at least
        // that often.
        default: break;
      }
      // jumped() stands on the left so that it runs on each pass here and renews its readings. A
      // pull that is already pending covers the wake as well.
      if (wake.jumped(d.config.wake_tolerance) && !pending) pending = Trigger::Wake;
      if (!d.apply->alive()) co_return;
    }
  }
};

asio::awaitable<void> longpoll(Discovery& d, StrategyState& st, const rt::CancelToken& cancel,
                               device_mux::LinkInfo link, std::string_view why) {
  d.metrics->set_mode(true, why);
  auto inbox = NoticeInbox::start(d.notify->subscribe());
  std::uint32_t fails = 0;
  std::optional<std::int64_t> period_end;
  // Only a period still running sets an end; otherwise sleep_until waits forever and this mode
  // ends by another branch.
  if (st.fallback_until && *st.fallback_until > d.clock().mono_ms()) period_end = st.fallback_until;
  for (;;) {
    if (cancel.is_cancelled() || !d.apply->alive()) co_return;
    json::Object query;
    query.push_back("wait_seconds", d.config.wait_seconds);
    if (st.digest) query.push_back("since_digest", *st.digest);
    std::int64_t started = d.clock().mono_ms();
    auto race = abandonable(d.api->exec_sessions(json::Value(std::move(query))), d.api) || cancel.cancelled() ||
                d.notify->link_changed(link) || sleep_until(d.clock(), period_end) || inbox->ready();
    auto r = co_await std::move(race);
    // Cancellation, a changed link or the end of the fallback period: on_notify then chooses the
    // mode again.
    if (r.index() == 1 || r.index() == 2 || r.index() == 3) co_return;
    if (r.index() == 4) {
      // Any notice, a loss or the sender's end: poll again at once. After the end the
      // inbox holds nothing more and is never ready again.
      (void)inbox->take();
      continue;
    }
    auto& answer = std::get<0>(r);
    milliseconds wait{0};
    if (answer) {
      fails = 0;
      // Both digests must be present and equal, so an answer without one is applied each time.
      bool unchanged = st.digest && answer->digest && *st.digest == *answer->digest;
      if (!unchanged) {
        auto call = d.apply->apply(answer->sessions);
        co_await std::move(call);
        // This list did not come from the view, so feed mode must not skip its next list by
        // comparing it with an older one.
        st.last_applied.reset();
      }
      st.digest = answer->digest;
      // Keeps quick unchanged answers from turning into a tight loop. With a pause of 1000 ms, an
      // answer after 200 ms waits another 1000 ms, and one after 20000 ms is followed by a new
      // poll at once.
      if (unchanged && d.clock().mono_ms() - started < d.config.longpoll_pause.count()) wait = d.config.longpoll_pause;
    } else {
      ++fails;
      // With no digest left, the next good answer counts as changed and is applied.
      st.digest.reset();
      wait = rt::backoff_jittered(fails - 1, d.config.backoff_scale, d.rand01());
    }
    if (wait.count() > 0) {
      auto p = pause(d, cancel, link, wait);
      if (!co_await std::move(p)) co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> persist(Discovery& d, const StrategyState& st) {
  // Updated even when there is no scope to store under, so the log shows the cursor in use.
  d.metrics->cursor = st.cursor.value_or(-1);
  if (!st.cursor || !st.scope) co_return;
  // Scope and state are copied into the task, so the blocking thread does not read the state that
  // belongs to the discovery task.
  auto saving = rt::spawn_blocking([&d, scope = *st.scope, saved = Saved{*st.cursor, st.view}] { d.cursors->save(scope, saved); });
  co_await std::move(saving);
}

asio::awaitable<void> on_notify(std::shared_ptr<Discovery> d, rt::CancelToken cancel) {
  StrategyState st;
  for (;;) {
    if (cancel.is_cancelled() || !d->apply->alive()) co_return;
    device_mux::LinkInfo link = d->notify->link();
    // Only a link known to lack the feed drops the cursor; one not yet known leaves it for a later
    // return to feed mode.
    if (link.known && !link.session_changes) {
      auto step = drop_cursor(*d, st);
      co_await std::move(step);
    }
    bool held = st.fallback_until && *st.fallback_until > d->clock().mono_ms();
    if (link.session_changes && link.connected && !held) {
      FeedRun run{*d, st, cancel, link};
      {
        auto step = run.run();
        co_await std::move(step);
      }
    } else {
      // The first reason that holds is logged, so a link without the feed is named as such even
      // when it is also not connected.
      std::string_view why = !link.session_changes ? "no_session_changes" : !link.connected ? "c2_not_connected"
                                                                                             : "disabled";
      {
        auto step = longpoll(*d, st, cancel, link, why);
        co_await std::move(step);
      }
    }
  }
}

}  // namespace strategy
}  // namespace discovery
