// The live folder task: loads the folder's saved state, watches the folder, opens one channel
// session at a time, stores base and cursor after each, and decides how to go on.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "sync_engine/engine.h"
#include "sync_engine/resume.h"
#include "sync_engine/state.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/parked.h"
#include "sync_live/live.h"
#include "sync_live/pending_paths.h"
#include "sync_live/watcher.h"

namespace sync_live {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A link message with the number of the session that read it. Each session and each wait between
// sessions takes the next `gen`, so an event left in the queue by an ended session no longer
// matches and is dropped.
struct LinkEv {
  std::uint64_t gen;
  chan::Msg msg;
};
struct TickEv {
  std::uint64_t gen;
};
// A scan's end. Besides the session it carries the job number, so a result is taken only while
// that very scan is the one the session waits for.
struct JobEv {
  std::uint64_t gen;
  std::uint64_t job;
  std::expected<ScanResult, sync_engine::SyncError> result;
};
// The end of a delay started by `wait_for`, numbered so that only the wait that started it returns
// on it.
struct WakeEv {
  std::uint64_t gen;
};
// Carries no number: whichever session or wait reads it ends.
struct StopEv {};
struct FsEv {};  // the watcher's paths are waiting in the folder's PendingPaths
using Event = std::variant<Cmd, FsEv, LinkEv, TickEv, JobEv, WakeEv, StopEv>;

// What the folder's events may hold while its loop is busy: the link's reader waits for room
// beyond it, so a runner that sends without pause is read no faster than the loop takes it.
// (The other producers send one event at a time of their own pace and never wait.)
constexpr std::size_t kEventsHeld = 4 << 20;
// A link message weighs its data plus one, so even an empty one takes room: 65,536 bytes of data
// count 65,537, while each of the other events counts 1.
std::size_t event_weight(const Event& e) {
  const auto* l = std::get_if<LinkEv>(&e);
  return l ? l->msg.data.size() + 1 : 1;
}


// Stops at the maximum instead of wrapping: a wrap to 0 would make a long row of failures look
// like the first one and start the delays over.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// An absent cursor stays absent, so it remains distinct from cursor 0, which becomes "0".
std::optional<std::string> text_of(std::optional<std::uint64_t> c) {
  return c ? std::optional<std::string>(std::to_string(*c)) : std::nullopt;
}

// Half the smallest of the session's periods, within 10 ms and 200 ms.
std::int64_t tick_period(const LiveOptions& o) {
  // A smallest period of 15 gives 7, raised to 10; 300 gives 150; 1000 gives 500, cut to 200.
  const auto smallest = std::min({o.ping_every, o.settle, o.activity_every, o.idle_timeout}).count();
  return std::clamp<std::int64_t>(smallest / 2, 10, 200);
}

// Hands what `rx` brings to `take` until `done`, the end of `rx`, or `take` answering false.
template <class T, class Take>
asio::awaitable<void> forward(std::shared_ptr<rt::Receiver<T>> rx, rt::CancelToken done, Take take) {
  for (;;) {
    // Two layers of optional: the outer one is empty when `done` was cancelled first, the inner
    // one when the channel ended. Both end the forwarding.
    auto popping = rt::until_cancelled(done, rx->pop());
    std::optional<std::optional<T>> v = co_await std::move(popping);
    if (!v || !*v || !take(std::move(**v))) co_return;
  }
}

}  // namespace

std::shared_ptr<sync_engine::ParkBook> folder_park_book(const FolderTaskArgs& args) {
  return args.store ? sync_engine::store_park_book(args.store, args.options.sync_folder_id) : sync_engine::memory_park_book();
}

// Everything the task reacts to goes through one event queue, read either by the running session
// or by `wait_for`, never by both at once. Each round of the main loop opens a channel, runs a
// session to its `LiveExit`, stores what it committed, and turns the exit into a delay before the
// next round or into the task's result.
asio::awaitable<FolderResult> run_folder(FolderTaskArgs args, LiveEnv env) {
  rt::Clock& clock = *env.clock;
  const LiveOptions& o = args.options;
  auto ex = co_await asio::this_coro::executor;

  // Published before the slow loading and sweeping below, so a command given meanwhile waits in
  // this channel until its forwarder starts.
  auto [cmd_tx, cmd_rx] = rt::channel<Cmd>();
  args.shared->set_cmd(cmd_tx);

  // Read on the pool: the base of a large folder takes a while to decode.
  Saved saved;
  if (args.store) {
    auto loading = rt::spawn_blocking([store = args.store, id = o.sync_folder_id] { return load(*store, id); });
    saved = co_await std::move(loading);
  }
  // Base and cursor belong to the task and outlive its sessions: each session works on this same
  // base by reference, and its changes are collected once it has ended.
  TrackedBase base(std::move(saved.base));
  std::shared_ptr<BaseWriter> writer = args.store ? std::make_shared<BaseWriter>(args.store, o.sync_folder_id) : nullptr;
  std::optional<std::uint64_t> cursor = saved.cursor;
  args.shared->set_cursor(text_of(cursor));
  args.shared->set_synced_at(saved.synced_at);

  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(args.root, ec);
  // A root that cannot be resolved is used as it was given.
  if (ec) root = args.root;
  // Before any transfer of this task: what a killed helper left parked is settled first, and
  // temporaries of ours found then were left by it.
  try {
    // Everything is captured by value, since the work runs on another thread. Settling comes
    // before the sweep, so parked versions are dealt with before leftovers are removed.
    auto sweeping = rt::spawn_blocking([root, parked = folder_park_book(args), now = clock.now_ms()] {
      sync_engine::settle_parked(root, *parked, now);
      return sync_engine::sweep_leftover_temps(root);
    });
    // A failure here is swallowed on purpose of the flow: the task goes on to watch and sync
    // without the clean-up.
    co_await std::move(sweeping);
  } catch (...) {
  }

  auto [ev_tx, ev_rx] = rt::bounded_channel<Event>(kEventsHeld, event_weight);
  rt::CancelToken done;
  auto [fs_tx, fs_rx] = rt::channel<std::string>();
  // Setting up the watches lists every folder of the tree: pool work for a large project.
  auto watching = rt::spawn_blocking([root, tx = std::move(fs_tx)]() mutable {
    std::unique_ptr<Watcher> w = start_watcher(root, tx);
    tx.reset();
    return w;
  });
  std::unique_ptr<Watcher> watcher = co_await std::move(watching);
  // Filled by the forwarder below, emptied by the loop with `take()` when an `FsEv` arrives. When
  // `add` answers false no event is sent and forwarding simply continues.
  auto pending = std::make_shared<PendingPaths>();
  // The watcher's paths go into the set, waking the loop once per batch.
  asio::co_spawn(ex,
                 forward(std::make_shared<rt::Receiver<std::string>>(std::move(fs_rx)), done,
                         [pending, tx = ev_tx](std::string path) { return !pending->add(std::move(path)) || tx.send(Event{FsEv{}}); }),
                 asio::detached);
  asio::co_spawn(ex,
                 forward(std::make_shared<rt::Receiver<Cmd>>(std::move(cmd_rx)), done,
                         [tx = ev_tx](Cmd c) { return tx.send(Event{std::move(c)}); }),
                 asio::detached);
  // Waits for `done` as well, so this coroutine also ends when the task finishes without being
  // cancelled; only a real cancel sends the `StopEv`.
  asio::co_spawn(
      ex,
      [cancel = args.cancel, done, tx = ev_tx]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto either = cancel.cancelled() || done.cancelled();
        co_await std::move(either);
        if (cancel.is_cancelled()) tx.send(Event{StopEv{}});
      },
      asio::detached);

  // False makes the next session start without the saved cursor, even when there is one.
  bool use_cursor = !args.resync;
  // Three separate counts: `attempt` grows the back-off after failed connections and is reset by a
  // welcome, `reconnects` does so for closes 1001 and 1013 and is reset by a settled session, and
  // `strikes` counts 1013 closes that brought the cursor no further.
  std::uint32_t attempt = 0, reconnects = 0, strikes = 0;
  std::uint64_t gen = 0;
  FolderResult result;

  auto backoff = [&](std::uint32_t n) {
    // The scaled delay is cut to whole milliseconds: 250 ms at a scale of 0.01 becomes 2 ms.
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(sync_engine::resume::backoff_delay(n).count()) * o.backoff_scale));
  };

  // Waits out a delay between sessions; a result when the task must end instead.
  auto wait_for = [&](std::chrono::milliseconds d) -> asio::awaitable<std::optional<FolderResult>> {
    logging::info("sync", "live: reconnecting", {{"delay_ms", static_cast<long long>(d.count())}});
    // Taking a new number also makes every event of the ended session stale. A delay of zero takes
    // the same path, so commands queued ahead of the wake are still obeyed.
    const std::uint64_t mine = ++gen;
    asio::co_spawn(
        ex,
        [clock = env.clock, d, done, tx = ev_tx, mine]() -> asio::awaitable<void> {
          auto sleeping = rt::sleep_or_cancel(done, *clock, d);
          if (co_await std::move(sleeping) == rt::SleepOutcome::Elapsed) tx.send(Event{WakeEv{mine}});
        },
        asio::detached);
    for (;;) {
      auto popping = ev_rx.pop();
      std::optional<Event> ev = co_await std::move(popping);
      if (!ev || std::holds_alternative<StopEv>(*ev)) co_return FolderResult{FolderEnd::Stopped, {}};
      if (auto* w = std::get_if<WakeEv>(&*ev); w && w->gen == mine) co_return std::nullopt;
      // Changes between sessions are found by the next session's scan.
      if (std::holds_alternative<FsEv>(*ev)) (void)pending->take();
      if (auto* c = std::get_if<Cmd>(&*ev)) {
        if (auto* f = std::get_if<Cmd::Flush>(&c->v)) {
          // No session is there to carry out the flush, so its waiter gets its answer at once
          // instead of hanging until the next one.
          f->reply.answer(false);
        } else if (std::holds_alternative<Cmd::Resync>(c->v)) {
          // Only noted for the next session; the delay runs on to its end.
          use_cursor = false;
        } else {
          args.shared->set_state(FolderSyncState::Paused, "user");
          co_return FolderResult{FolderEnd::Paused, {}};
        }
      }
    }
  };

  for (;;) {
    // `result` still holds its default here, so a cancelled task ends as Stopped. The same holds
    // for the break after a cancelled open below.
    if (args.cancel.is_cancelled()) break;
    args.shared->set_state(FolderSyncState::Connecting, std::nullopt);
    std::optional<LiveExit> exit;
    bool welcomed = false, settled = false;
    // Compared with the committed cursor after the session to tell whether it made progress.
    std::optional<std::uint64_t> cursor_at_start = cursor;

    auto opening = rt::until_cancelled(args.cancel, args.remote->open_channel());
    auto opened = co_await std::move(opening);
    if (!opened) break;
    if (!*opened) {
      const sync_engine::SyncError& err = opened->error();
      const std::string reason = err.reason();
      if (reason.starts_with("open_channel:")) {
        // 13 is the length of "open_channel:", so what remains is the bare code that
        // `open_failure` maps to an exit.
        const std::string code = reason.substr(13);
        logging::info("sync", "live: OpenFileChannel refused", {{"code", code}});
        exit = open_failure(code);
      } else {
        // Any other error ends the task with its reason: the dispatch below sets no delay for a
        // `Reason`.
        exit = LiveExit{LiveExit::Reason{reason}};
      }
      use_cursor = true;
    } else {
      const sync_engine::ChannelTicket ticket = std::move(**opened);
      CursorTrack track(cursor);
      // The cursor is used only if there is one and no full compare was asked for.
      const bool resume = use_cursor && cursor.has_value();
      const std::uint64_t mine = ++gen;

      sync_engine::SyncOptions so = sync_engine::SyncOptions::make(o.device_id, o.sync_folder_id, sync_engine::Direction::Push);
      so.open_timeout = o.connect_timeout;
      so.mux = o.mux;
      sync_engine::SyncEngine opener(root, so, args.remote, env.clock);
      if (env.route) opener.resolver(env.route);
      auto connecting = rt::until_cancelled(args.cancel, sync_engine::open_socket(opener, ticket));
      std::optional<sync_engine::OpenResult> link_or = co_await std::move(connecting);
      if (!link_or) {
        exit = LiveExit{LiveExit::Stopped{}};
      } else if (auto* closed = std::get_if<sync_engine::Closed>(&*link_or)) {
        // A close during the opening goes through the same dispatch as one that ends a running
        // session.
        exit = LiveExit{LiveExit::CloseCode{closed->code}};
      } else if (auto* err = std::get_if<sync_engine::SyncError>(&*link_or)) {
        // An authorization value that cannot be a header means the sign-in is unusable.
        exit = err->kind == sync_engine::SyncError::Kind::Protocol && err->text == "bad authorization"
                   ? LiveExit{LiveExit::Reason{"signed_out"}}
                   : LiveExit{LiveExit::CloseCode{1006}};
      } else {
        // A reference into `link_or`. The reader coroutine holds it too, so this scope must not be
        // left before the reader has ended.
        chan::Link& link = std::get<chan::Link>(*link_or);
        Live live(args, env.clock, root, ticket, base, track, resume, cmd_tx, writer);
        // The scan runs detached and may outlast its session; its result comes back through the
        // queue, where the numbers in the `JobEv` tell whether it is still wanted.
        live.start_blocking = [ex, tx = ev_tx, mine](std::uint64_t job, ScanInput in) {
          asio::co_spawn(
              ex,
              [tx, mine, job, in = std::move(in)]() mutable -> asio::awaitable<void> {
                auto scanning = rt::spawn_blocking([in = std::move(in)] { return local_changes(in); });
                auto r = co_await std::move(scanning);
                tx.send(Event{JobEv{mine, job, std::move(r)}});
              },
              asio::detached);
        };
        // `session_done` stops the ticker and frees a reader waiting for room in the queue;
        // `reader_gone` is the reader's word that it no longer touches the link.
        rt::CancelToken session_done, reader_gone;
        bool peer_ended = false;
        bool exit_started_reader = false;
        auto greeting = live.open(link);
        if (Outcome greeted = co_await std::move(greeting)) {
          exit = std::move(greeted);
        } else {
          // The reader starts only after the opening frames went out. Waiting for `reader_gone`
          // without a reader would never end, so the session end checks this flag.
          exit_started_reader = true;
          asio::co_spawn(
              ex,
              [&link, tx = ev_tx, mine, reader_gone, session_done]() -> asio::awaitable<void> {
                for (;;) {
                  auto receiving = chan::recv(link);
                  chan::Msg m = co_await std::move(receiving);
                  // The last message is still pushed before the reader leaves, since it is how the
                  // loop learns that the connection is over.
                  const bool last = m.kind == chan::Msg::Kind::Close || m.kind == chan::Msg::Kind::Lost ||
                                    m.kind == chan::Msg::Kind::Error || m.kind == chan::Msg::Kind::Eof;
                  // Once the session ends its loop takes no more events: the wait gives way.
                  auto pushing = rt::until_cancelled(session_done, tx.push(Event{LinkEv{mine, std::move(m)}}));
                  std::optional<bool> pushed = co_await std::move(pushing);
                  if (!pushed || !*pushed || last) break;
                }
                reader_gone.cancel();
              },
              asio::detached);
          const std::int64_t period = tick_period(o);
          asio::co_spawn(
              ex,
              [clock = env.clock, tx = ev_tx, session_done, period, mine]() -> asio::awaitable<void> {
                for (;;) {
                  auto sleeping = rt::sleep_or_cancel(session_done, *clock, rt::Millis(period));
                  if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return;
                  if (!tx.send(Event{TickEv{mine}})) co_return;
                }
              },
              asio::detached);

          while (!exit) {
            auto popping = ev_rx.pop();
            std::optional<Event> ev = co_await std::move(popping);
            if (!ev || std::holds_alternative<StopEv>(*ev)) {
              exit = LiveExit{LiveExit::Stopped{}};
              break;
            }
            Outcome step;
            bool handled = true;
            if (auto* c = std::get_if<Cmd>(&*ev)) {
              if (auto* f = std::get_if<Cmd::Flush>(&c->v)) {
                live.request_flush(std::move(f->reply));
              } else if (std::holds_alternative<Cmd::Resync>(c->v)) {
                live.request(2);
              } else {
                live.request(1);
              }
            } else if (std::holds_alternative<FsEv>(*ev)) {
              for (const std::string& p : pending->take()) live.on_fs(p);
            } else if (auto* l = std::get_if<LinkEv>(&*ev)) {
              // Left over from an earlier session: skipped before it can touch `last_rx` or the
              // session's state.
              if (l->gen != mine) continue;
              chan::Msg& m = l->msg;
              switch (m.kind) {
                case chan::Msg::Kind::Text: {
                  live.last_rx = clock.mono_ms();
                  auto handling = live.on_text(m.data);
                  step = co_await std::move(handling);
                  break;
                }
                case chan::Msg::Kind::Binary: {
                  live.last_rx = clock.mono_ms();
                  auto handling = live.on_data(m.data);
                  step = co_await std::move(handling);
                  break;
                }
                case chan::Msg::Kind::Other:
                  live.last_rx = clock.mono_ms();
                  break;
                case chan::Msg::Kind::Close:
                  peer_ended = true;
                  // A close without a code counts as 1006, which the dispatch treats as a lost
                  // connection with back-off.
                  step = LiveExit{LiveExit::CloseCode{m.code.value_or(1006)}};
                  break;
                default:
                  peer_ended = true;
                  step = LiveExit{LiveExit::CloseCode{1006}};
                  break;
              }
            } else if (auto* t = std::get_if<TickEv>(&*ev)) {
              if (t->gen != mine) continue;
              auto ticking = live.on_tick();
              step = co_await std::move(ticking);
            } else if (auto* j = std::get_if<JobEv>(&*ev)) {
              // Skips a scan of an earlier session, one replaced by a later job, and one that
              // arrives when no job is running.
              if (j->gen != mine || j->job != live.job_seq || !live.job_running()) continue;
              auto ending = live.on_job_end(std::move(j->result));
              step = co_await std::move(ending);
            } else {
              // Only a `WakeEv` gets here; it means nothing to a session.
              handled = false;
            }
            if (!handled) continue;
            if (step) {
              exit = std::move(step);
              break;
            }
            // Looked at after the event's own outcome, so an end that the handler reports takes
            // precedence over a pause or compare request.
            if (live.exit_request) {
              exit = LiveExit{LiveExit::Requested{*live.exit_request}};
              break;
            }
            // Due work runs both before and after `maybe_batch`, so whatever the batch leaves due
            // is done before `pump` sends and the state is updated.
            auto due = live.run_due();
            co_await std::move(due);
            live.maybe_batch();
            auto due_after = live.run_due();
            co_await std::move(due_after);
            auto pumping = live.pump();
            if (auto r = co_await std::move(pumping)) {
              exit = std::move(r);
              break;
            }
            live.update_state();
          }
        }

        // Session end.
        if (args.sessions) args.sessions->connection_dropped(o.sync_folder_id);
        live.finish();
        args.shared->set_caught_up_once(false);
        live.emit_activity(true);
        session_done.cancel();
        if (!peer_ended) {
          // `exit` is always set by now. A close code without the peer's close, such as an idle
          // time-out would give, skips the polite close and goes straight to tearing down the
          // link.
          if (!std::holds_alternative<LiveExit::CloseCode>(exit->v)) {
            auto closing = chan::close(link, chan::CloseRequest{1000, {}}, std::chrono::seconds(10));
            co_await std::move(closing);
          }
          // The reader may still be waiting in `recv`; ending the transport is what lets it
          // finish, and the wait for `reader_gone` below relies on that.
          if (auto* ws = link.websocket()) {
            ws->abort();
          } else if (auto* s = link.stream()) {
            s->close(1000, {});
          }
        }
        if (exit_started_reader) {
          auto leaving = reader_gone.cancelled();
          co_await std::move(leaving);
        }
        // Copied out because `live` is gone once this scope ends, while the counters below still
        // need both.
        welcomed = live.welcomed;
        settled = live.settled;
      }
      // Also reached when the socket never opened; the track then still holds the cursor it was
      // given.
      cursor = track.committed();
      if (writer) {
        // Written before the next session or the task's end: an exclusive run that follows the
        // task reads the base from the store.
        writer->queue(base.take_changes(), cursor);
        auto writing = writer->written();
        co_await std::move(writing);
      }
      args.shared->set_cursor(text_of(cursor));
      if (welcomed) attempt = 0;
      if (settled) reconnects = 0;
      auto* cc = std::get_if<LiveExit::CloseCode>(&exit->v);
      if (cc && cc->code == 1013) {
        // Must run before the dispatch, which reads `strikes`. Three sessions in a row that start
        // at cursor 40 and close with 1013 still at 40 give 1, 2, 3 and trigger the pause; one
        // that got to 45 first counts as strike 1 at the new place.
        strikes = cursor == cursor_at_start ? sat_inc(strikes) : 1;
      } else if (settled || cursor != cursor_at_start) {
        strikes = 0;
      }
      // Reset before the dispatch, where a request to compare again sets it to false for the next
      // session.
      use_cursor = true;
    }

    // Exit dispatch.
    std::optional<std::chrono::milliseconds> delay;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, LiveExit::CloseCode>) {
            if (e.code == 4401) {
              args.shared->set_state(FolderSyncState::Offline, "reconnecting");
              // Goes on at once and leaves the counters alone; the next round asks `open_channel`
              // for a new ticket.
              delay = 0ms;
            } else if (e.code == 4404 || e.code == 4410) {
              const std::string why = e.code == 4404 ? "folder_gone" : "project_gone";
              args.shared->set_state(FolderSyncState::Error, why);
              result = {FolderEnd::Reason, why};
            } else if (e.code == 4409) {
              args.shared->set_state(FolderSyncState::Offline, "computer_not_running");
              delay = o.not_running_retry;
            } else if (e.code == 1013 && strikes >= 3) {
              args.shared->set_state(FolderSyncState::Error, "backlog");
              logging::warn("sync", "live: backlog keeps overflowing at the same cursor, pausing", {{"strikes", strikes}});
              // Starting over from 0 means that after the long pause it again takes three such
              // closes to pause.
              strikes = 0;
              delay = o.backlog_pause;
            } else if (e.code == 1001 || e.code == 1013) {
              args.shared->set_state(FolderSyncState::Offline, "reconnecting");
              logging::info("sync", "live: channel closed, reconnecting with cursor", {{"code", static_cast<unsigned>(e.code)}});
              // The first such close reconnects at once, the second waits `backoff(0)`, the third
              // `backoff(1)`, until a settled session resets the count.
              delay = reconnects == 0 ? 0ms : backoff(reconnects - 1);
              reconnects = sat_inc(reconnects);
            } else {
              args.shared->set_state(FolderSyncState::Offline, "reconnecting");
              // Takes 1006 and every code not named above.
              delay = backoff(attempt);
              attempt = sat_inc(attempt);
            }
          } else if constexpr (std::is_same_v<E, LiveExit::Reconnect>) {
            args.shared->set_state(FolderSyncState::Offline, "reconnecting");
            delay = e.delay ? *e.delay : backoff(attempt);
            // Counted even when the exit brought its own delay, so a later back-off is longer.
            attempt = sat_inc(attempt);
          } else if constexpr (std::is_same_v<E, LiveExit::Reason>) {
            // Ends the task like any other reason, but shows as Offline rather than as an error.
            if (e.reason == "local_only") {
              args.shared->set_state(FolderSyncState::Offline, "local_only");
            } else {
              args.shared->set_state(FolderSyncState::Error, e.reason);
            }
            result = {FolderEnd::Reason, e.reason};
          } else if constexpr (std::is_same_v<E, LiveExit::Requested>) {
            if (e.what == 0) {
              args.shared->set_state(FolderSyncState::Offline, "tier_a_only");
              result = {FolderEnd::TierAOnly, {}};
            } else if (e.what == 1) {
              args.shared->set_state(FolderSyncState::Paused, "user");
              result = {FolderEnd::Paused, {}};
            } else {
              use_cursor = false;
              delay = 0ms;
            }
          } else {
            result = {FolderEnd::Stopped, {}};
          }
        },
        exit->v);
    if (!delay) break;
    auto waiting = wait_for(*delay);
    if (auto ended = co_await std::move(waiting)) {
      // Stopped or Paused, from an event that came during the delay.
      result = *ended;
      break;
    }
  }

  // Task end. Ending the watches joins the watcher's thread and closes its inotify descriptor,
  // which drops every watch of the tree and waits for the kernel's grace period: pool work, as
  // setting them up was.
  if (watcher) {
    auto ending = rt::spawn_blocking([w = std::move(watcher)]() mutable { w.reset(); });
    co_await std::move(ending);
  }
  // Withdrawn first, so nobody is handed a sender to a task that is ending; then `done` ends the
  // forwarders, and closing the queue turns away late events such as the end of a scan still on
  // the pool.
  args.shared->set_cmd(std::nullopt);
  done.cancel();
  ev_rx.close();
  co_return result;
}

asio::awaitable<void> run_folder_inner(FolderTaskArgs args) {
  // The `FolderResult` is dropped here: a caller of this form sees the outcome only through the
  // states set on `args.shared`.
  auto running = run_folder(std::move(args), LiveEnv{});
  co_await std::move(running);
}

}  // namespace sync_live
