// The device link task: connect with hello and welcome, keep the session while it lives, map
// every end to the next step (back-off, restart, fallback, stop) and wait accordingly.

#include "device_mux/link_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "chan/deadline.h"
#include "chan/ws_error.h"
#include "device_mux/ws_transport.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "net/ws_url.h"
#include "rt/backoff.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "unicode/text.h"

namespace device_mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Millis = std::chrono::milliseconds;

namespace {

// Runs one device link as a single coroutine, link_loop, which repeats one round: read the
// address, connect, hold the session, choose the next step, wait. connect turns each failure into
// a LinkError, and run_connected reports how a session ended. Both results become a LinkNext,
// mostly through on_link_close, and the switch at the foot of the loop turns that into a delay, a
// fallback or the end of the task. The address, published state and session handle live in the
// shared MuxLink, with session_m guarding the handle, while the retry counters are local to the
// loop. The loop's waits also watch the mux's cancel token, so cancelling ends the task from any
// of them.
constexpr const char* kLog = "device_mux";
// Counted from the last quick restart, on the monotonic clock. After one at 0 ms, a Restart at
// 100,000 ms takes the back-off path, and one at 180,000 ms is quick again because the comparison
// is strict.
constexpr std::int64_t kRestartWindowMs = 180'000;

// Quotes and escapes as JSON does, so server text with quotes or line breaks stays one readable
// token in the log.
std::string debug_str(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

LinkError other(std::string text) { return LinkError{LinkError::Kind::Other, std::nullopt, std::move(text), 0}; }
LinkError closed(std::optional<std::uint16_t> code, std::string reason) {
  return LinkError{LinkError::Kind::Closed, code, std::move(reason), 0};
}

std::string hello_text(const std::string& token, const MuxOptions& o) {
  json::Object hello;
  hello.push_back("token", token);
  hello.push_back("helper_version", o.helper_version);
  hello.push_back("instance_id", o.instance_id);
  hello.push_back("notify_kinds", json::Array{"exec_sessions", "session_changes"});
  return json::to_string(json::Value(std::move(hello)));
}

// Saturates: wrapping to 0 would make a long-failing link look freshly connected to the back-off.
void bump(std::uint32_t& attempts) {
  if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
}

}  // namespace

std::string LinkError::debug() const {
  switch (kind) {
    case Kind::Closed:
      return fmt::format("Closed({}, {})", code ? fmt::format("Some({})", *code) : std::string("None"), debug_str(text));
    case Kind::Http: return fmt::format("Http({})", status);
    case Kind::NoToken: return "NoToken";
    case Kind::Other: return fmt::format("Other({})", debug_str(text));
  }
  return {};
}

std::string LinkNext::debug() const {
  switch (kind) {
    case Kind::Backoff: return "Backoff";
    case Kind::Restart: return "Restart";
    case Kind::FallbackUntilRecheck: return fmt::format("FallbackUntilRecheck({})", debug_str(reason));
    case Kind::FallbackFor: return fmt::format("FallbackFor({})", debug_str(reason));
    case Kind::Replaced: return "Replaced";
    case Kind::Stop: return fmt::format("Stop({})", debug_str(reason));
  }
  return {};
}

// Pure mapping without waiting or state, used both for a Close during the handshake and for the
// end of a running session. The reason text matters only for 4413. A missing code (the stream
// ended without a Close) and codes not listed give Backoff.
LinkNext on_link_close(std::optional<std::uint16_t> code, std::string_view reason, std::string_view instance_id) {
  using K = LinkNext::Kind;
  if (!code) return {K::Backoff, {}};
  switch (*code) {
    case 1001:
    case 1012: return {K::Restart, {}};
    case 4401: return {K::Stop, "unauthorized"};
    case 4409: return {K::FallbackUntilRecheck, "not_admitted"};
    case 4429: return {K::FallbackFor, "too_many_devices"};
    case 4413: {
      // The holder's id comes either as the "instance_id" string of a JSON reason or as the bare
      // reason text. With our id "hi_1", both {"instance_id":"hi_1"} and " hi_1 " give Restart,
      // and "hi_2" gives Replaced.
      std::string holder;
      auto v = json::parse(reason);
      const json::Value* id = v ? v->find("instance_id") : nullptr;
      if (id && id->is_string()) {
        holder = id->as_string();
      } else {
        std::string_view t = reason;
        // The reason comes from the server; trim only when it is text we can read.
        holder = std::string(unicode::is_utf8(t) ? unicode::trim(t) : t);
      }
      // Without the emptiness test, an unset instance id would match an empty reason, and the link
      // would restart instead of yielding.
      if (!instance_id.empty() && holder == instance_id) return {K::Restart, {}};
      return {K::Replaced, {}};
    }
    default: return {K::Backoff, {}};
  }
}

zv_mux::SessionConfig session_config(LinkKind kind, const json::Value& welcome) {
  zv_mux::SessionConfig c;
  // These values stand wherever the welcome lacks a positive integer for the member, including
  // when the welcome could not be parsed and is an empty object.
  c.ping_interval = Millis(20'000);
  c.idle_timeout = Millis(60'000);
  c.open_timeout = Millis(10'000);
  c.write_timeout = Millis(10'000);
  c.max_streams = kind == LinkKind::Interactive ? 256 : 32;
  c.max_message = 16 * 1024 * 1024;
  c.max_fragment = 64 * 1024;
  c.window = kind == LinkKind::Interactive ? 256 * 1024 : 4 * 1024 * 1024;
  c.first_id = 1;
  if (auto w = json::positive_member(welcome, "window")) {
    // Clamped before narrowing: a plain cast of 4,294,967,296 would give a window of 0.
    c.window = static_cast<std::uint32_t>(std::min<std::uint64_t>(*w, std::numeric_limits<std::uint32_t>::max()));
  }
  if (auto m = json::positive_member(welcome, "max_streams")) c.max_streams = static_cast<std::size_t>(*m);
  if (auto p = json::positive_member(welcome, "ping_ms")) {
    // Keep the product in range for absurd values; such a session simply never pings.
    std::uint64_t ms = std::min<std::uint64_t>(*p, std::uint64_t{1} << 40);
    c.ping_interval = Millis(static_cast<std::int64_t>(ms));
    // Both timers move together to keep the 1:3 ratio of the defaults: a "ping_ms" of 30,000 gives
    // an idle timeout of 90,000 ms.
    c.idle_timeout = Millis(static_cast<std::int64_t>(ms * 3));
  }
  return c;
}

asio::awaitable<std::expected<Connected, LinkError>> connect(std::shared_ptr<DeviceMux> mux, LinkKind kind,
                                                             std::string address) {
  const MuxOptions& o = mux->options();
  rt::Clock& clock = *mux->env().clock;
  net::WsRequest req{net::ws_url(address), {}};
  net::ws_user_agent(req.headers);
  auto resolver = mux->env().resolver ? mux->env().resolver : proxy::current();
  auto connecting = proxy::connect_ws_timeout_with(o.connect_timeout, std::move(req), resolver);
  auto c = co_await std::move(connecting);
  if (!c) {
    const net::WsError& e = c.error();
    if (e.kind == net::WsError::Kind::Url) co_return std::unexpected(other("url"));
    if (e.kind == net::WsError::Kind::Timeout) co_return std::unexpected(other("connect timeout"));
    // Only a handshake answered with an HTTP status keeps that number, because link_loop treats
    // 401 and 404 specially. The other connect failures become Other and lead to back-off.
    if (e.kind == net::WsError::Kind::Handshake && e.status) {
      co_return std::unexpected(LinkError{LinkError::Kind::Http, std::nullopt, {}, static_cast<std::uint16_t>(*e.status)});
    }
    co_return std::unexpected(other(chan::ws_error_detail(e)));
  }
  net::WebSocket ws = std::move(c->ws);

  auto remote = mux->remote();
  auto asking = remote->token();
  // Asked for on every attempt, once the socket is open, so a reconnect sends the token current at
  // that moment. Without one the socket is closed normally and NoToken leads to back-off, not to
  // Stopped.
  std::optional<std::string> token = co_await std::move(asking);
  if (!token) {
    auto closing = ws.close(1000, {}, Millis(1000));
    co_await std::move(closing);
    co_return std::unexpected(LinkError{LinkError::Kind::NoToken, std::nullopt, {}, 0});
  }

  auto sending = ws.send_text(hello_text(*token, o));
  auto sent = chan::within(ws, mux->env().clock, o.hello_timeout, std::move(sending));
  auto hello = co_await std::move(sent);
  // Two layers: the outer value is empty when the time limit ran out, the inner one holds an error
  // when the send itself failed.
  if (!hello || !hello->has_value()) {
    ws.abort();
    co_return std::unexpected(other("hello send failed"));
  }

  json::Value welcome = json::Object{};
  // One deadline covers the whole wait, so skipped messages cannot prolong it: with the default 10
  // s, a binary message after 4 s leaves 6 s. It starts after the hello is sent, which had its own
  // hello_timeout.
  const std::int64_t deadline = clock.mono_ms() + o.hello_timeout.count();
  for (;;) {
    std::int64_t left = deadline - clock.mono_ms();
    if (left <= 0) {
      ws.abort();
      co_return std::unexpected(other("welcome timeout"));
    }
    auto reading = ws.read();
    auto bounded = chan::within(ws, mux->env().clock, Millis(left), std::move(reading));
    auto m = co_await std::move(bounded);
    if (!m) co_return std::unexpected(other("welcome timeout"));
    if (!*m) {
      const net::WsError& e = m->error();
      // A Close instead of a welcome keeps its code and reason, so a refusal here is judged like
      // one in a running session; 4401, for example, still stops the link.
      if (e.kind == net::WsError::Kind::Closed) {
        auto cr = ws.close_reason();
        ws.abort();
        if (!cr) co_return std::unexpected(closed(std::nullopt, {}));
        co_return std::unexpected(closed(cr->code, cr->reason));
      }
      ws.abort();
      if (e.kind == net::WsError::Kind::Io && e.io == net::IoKind::UnexpectedEof) {
        co_return std::unexpected(closed(std::nullopt, {}));  // the end of the stream without a Close
      }
      co_return std::unexpected(other(chan::ws_error_detail(e)));
    }
    // Messages that are not text are passed over; the first text message ends the wait, even if it
    // is not valid JSON.
    if (!(*m)->text) continue;
    if (auto v = json::parse((*m)->data)) welcome = std::move(*v);
    break;
  }

  zv_mux::SessionConfig cfg = session_config(kind, welcome);
  cfg.clock = mux->env().clock;
  const json::Value* conn = welcome.find("conn_id");
  logging::info(kLog, "device channel connected",
                {{"class", kind_word(kind)}, {"conn_id", conn && conn->is_string() ? conn->as_string() : std::string()}});
  // The socket moves into the session's transport here, so from now on it is ended through the
  // session and no longer through ws.
  auto [session, incoming] = zv_mux::Session::start(ws_transport(std::move(ws)), std::move(cfg));
  co_return Connected{std::move(session), std::move(incoming)};
}

namespace {

// The connected phase: answers the session's end, or nothing when the mux was cancelled.
asio::awaitable<std::optional<zv_mux::SessionEnd>> run_connected(std::shared_ptr<DeviceMux> mux, MuxLink* link,
                                                                 zv_mux::Session session, std::string address) {
  const rt::CancelToken& cancel = mux->cancel_token();
  for (;;) {
    // The value and its version are read together, so an address published between this comparison
    // and the wait below still wakes changed(seen).
    auto [url, seen] = link->url.get();
    // A republished equal address changes nothing. A different or withdrawn one closes the
    // session, and its end is awaited so that the caller gets a regular SessionEnd.
    if (url != std::optional<std::string>(address)) {
      session.close(1000, "moved");
      auto ending = session.wait_end();
      co_return co_await std::move(ending);
    }
    auto cancelled = cancel.cancelled();
    auto ending = session.wait_end();
    auto changed = link->url.changed(seen);
    // The result index follows the operand order: 0 cancelled, 1 session ended, 2 address
    // published. The last goes round the loop to compare again.
    auto race = std::move(cancelled) || std::move(ending) || std::move(changed);
    auto r = co_await std::move(race);
    if (r.index() == 0) co_return std::nullopt;
    if (r.index() == 1) co_return std::move(std::get<1>(r));
  }
}

// Moves the handle out under the lock and closes after releasing it, so session_m is not held
// during close. A second caller finds no handle and does nothing.
void take_and_close(MuxLink& link, std::uint16_t code, const char* reason) {
  std::optional<zv_mux::Session> s;
  {
    std::lock_guard lock(link.session_m);
    s = std::exchange(link.session, std::nullopt);
  }
  if (s) s->close(code, reason);
}

// Waits for `d`, a kick (unless `kickable` is false) or the cancellation; false when cancelled.
asio::awaitable<bool> pause(std::shared_ptr<DeviceMux> mux, Millis d, std::uint64_t kick_seen, bool kickable) {
  auto cancelled = mux->cancel_token().cancelled();
  auto sleeping = mux->env().clock->sleep(d);
  if (!kickable) {
    auto race = std::move(cancelled) || std::move(sleeping);
    auto r = co_await std::move(race);
    co_return r.index() != 0;
  }
  // The version comes from the caller, who read it before publishing the waiting state; a kick in
  // between therefore ends this wait at once instead of being missed.
  auto kicked = mux->kick_watch().changed(kick_seen);
  auto race = std::move(cancelled) || std::move(sleeping) || std::move(kicked);
  auto r = co_await std::move(race);
  co_return r.index() != 0;
}

}  // namespace

asio::awaitable<void> link_loop(std::shared_ptr<DeviceMux> mux, LinkKind kind) {
  MuxLink& link = mux->link_of(kind);
  const MuxOptions& o = mux->options();
  const rt::CancelToken& cancel = mux->cancel_token();
  rt::Clock& clock = *mux->env().clock;
  const std::string cls(kind_word(kind));
  // Selects the back-off step. It returns to 0 after a successful connection or a finished
  // fallback, and to 1 after a quick restart.
  std::uint32_t attempts = 0;
  // Lets the first attempt use the address already published, without asking the server again.
  bool first = true;
  std::optional<std::int64_t> last_restart;

  for (;;) {
    if (cancel.is_cancelled()) co_return;
    auto [url, seen] = link.url.get();
    if (!url) {
      auto s = link.state.value().kind;
      // A link that never had an address stays Idle; one that was tried and then lost its address
      // becomes Off.
      if (s != LinkState::Kind::Idle && s != LinkState::Kind::Off) mux->set_state(link, LinkState::off());
      auto cancelled = cancel.cancelled();
      auto changed = link.url.changed(seen);
      auto race = std::move(cancelled) || std::move(changed);
      auto r = co_await std::move(race);
      if (r.index() == 0) co_return;
      continue;
    }
    if (!first) {
      // Fresh addresses before every reconnect; a failed check keeps the last known one.
      auto checking = mux->check();
      auto checked = rt::until_cancelled(cancel, std::move(checking));
      // An empty result means cancelled. The wait that check answers is not used here; only the
      // address it may have published matters.
      if (!co_await std::move(checked)) co_return;
      url = link.url.value();
      if (!url) continue;
    }
    first = false;
    mux->set_state(link, LinkState::connecting());
    auto connecting = connect(mux, kind, *url);
    auto attempt = rt::until_cancelled(cancel, std::move(connecting));
    auto outcome = co_await std::move(attempt);
    // The outer layer is empty only on cancellation; the inner one holds the connection or the
    // LinkError.
    if (!outcome) co_return;

    LinkNext next;
    if (outcome->has_value()) {
      Connected conn = std::move(**outcome);
      {
        std::lock_guard lock(link.session_m);
        // Stored before the state becomes Up, so whoever reacts to Up can already find the
        // session.
        link.session = conn.session;
      }
      mux->set_state(link, LinkState::up());
      attempts = 0;
      // Receives the mux as a weak pointer, so this task does not keep the mux alive.
      rt::spawn(notify_task(std::move(conn.incoming), mux));
      if (cancel.is_cancelled()) {  // stopped while connecting: this task closes what it stored
        take_and_close(link, 1001, "shutdown");
        co_return;
      }
      auto running = run_connected(mux, &link, conn.session, *url);
      auto end = co_await std::move(running);
      if (!end) {
        take_and_close(link, 1001, "shutdown");
        co_return;
      }
      {
        std::lock_guard lock(link.session_m);
        // Clears the handle only if it is still this session, since it may have been taken from
        // the link meanwhile.
        if (link.session && *link.session == conn.session) link.session.reset();
      }
      logging::info(kLog, "device channel closed",
                    {{"class", cls},
                     {"code", end->code ? fmt::format("Some({})", *end->code) : std::string("None")},
                     {"dead", end->dead}});
      // Our own close, such as "moved", says nothing about the server, so its code is not mapped
      // and the retry starts at the lowest back-off step. A dead session is judged by its code
      // even when the end was local.
      if (end->local && !end->dead) {
        attempts = 0;
        next = LinkNext{LinkNext::Kind::Backoff, {}};
      } else {
        next = on_link_close(end->code, end->reason, o.instance_id);
      }
    } else {
      const LinkError& e = outcome->error();
      // 401 has the same effect as close code 4401. 404 parks the link until an address is
      // published again.
      if (e.kind == LinkError::Kind::Http && e.status == 401) {
        next = LinkNext{LinkNext::Kind::Stop, "unauthorized"};
      } else if (e.kind == LinkError::Kind::Http && e.status == 404) {
        next = LinkNext{LinkNext::Kind::FallbackUntilRecheck, "unsupported"};
      } else if (e.kind == LinkError::Kind::Closed) {
        next = on_link_close(e.code, e.text, o.instance_id);
      } else {
        logging::info(kLog, "device channel connect failed", {{"class", cls}, {"error", e.debug()}});
        next = LinkNext{LinkNext::Kind::Backoff, {}};
      }
    }

    logging::info(kLog, "device channel next", {{"class", cls}, {"next", next.debug()}});
    switch (next.kind) {
      case LinkNext::Kind::Backoff:
      case LinkNext::Kind::Restart: {
        Millis delay;
        std::int64_t now = clock.mono_ms();
        if (next.kind == LinkNext::Kind::Restart && !(last_restart && now - *last_restart < kRestartWindowMs)) {
          last_restart = now;
          attempts = 1;
          // A random delay spreads reconnects over 0 to 3 s: rand01() of 0.5 with scale 1.0 gives
          // 1,500 ms. Setting attempts to 1 makes a failure right after it start at the second
          // back-off step.
          delay = Millis(static_cast<std::int64_t>(mux->rand01() * 3000.0 * o.backoff_scale));
        } else {
          // Uses the count before raising it, so the first failure after a connection waits by
          // step 0 and the next by step 1. A Restart inside the window also lands here.
          delay = rt::backoff_jittered(attempts, o.backoff_scale, mux->rand01());
          bump(attempts);
        }
        auto kick_seen = mux->kick_watch().get().second;
        mux->set_state(link, LinkState::connecting());
        auto pausing = pause(mux, delay, kick_seen, true);
        if (!co_await std::move(pausing)) co_return;
        break;
      }
      case LinkNext::Kind::FallbackUntilRecheck: {
        // Read before Fallback is published, so an address published right after that is not
        // missed. Any publication ends this wait, even of the same address; a kick does not.
        auto url_seen = link.url.get().second;
        mux->set_state(link, LinkState::fallback(next.reason));
        auto cancelled = cancel.cancelled();
        auto published = link.url.changed(url_seen);
        auto race = std::move(cancelled) || std::move(published);
        auto r = co_await std::move(race);
        if (r.index() == 0) co_return;
        attempts = 0;
        break;
      }
      case LinkNext::Kind::FallbackFor: {
        mux->set_state(link, LinkState::fallback(next.reason));
        // Waits the full fallback_wait, 600 s by default. The 0 is a placeholder, because the kick
        // version is unused when kickable is false.
        auto pausing = pause(mux, o.fallback_wait, 0, false);
        if (!co_await std::move(pausing)) co_return;
        attempts = 0;
        break;
      }
      // This and Stop end the task, so neither a kick nor a new address revives the link; the
      // state set here is the last one the task publishes.
      case LinkNext::Kind::Replaced:
        mux->set_state(link, LinkState::fallback("replaced"));
        co_return;
      case LinkNext::Kind::Stop:
        mux->set_state(link, LinkState::stopped(next.reason));
        co_return;
    }
  }
}

// Ends when the session's event queue is finished. The mux is locked for one event at a time, and
// a notification that arrives after the mux is gone is dropped.
asio::awaitable<void> notify_task(rt::Receiver<zv_mux::IncomingEvent> incoming, std::weak_ptr<DeviceMux> weak) {
  for (;;) {
    auto popping = incoming.pop();
    auto ev = co_await std::move(popping);
    if (!ev) co_return;
    if (ev->kind == zv_mux::IncomingEvent::Kind::Stream) {
      // Only this side opens streams on a device link.
      ev->stream->reject(4404, "unsupported stream");
      continue;
    }
    if (auto mux = weak.lock()) mux->on_notify(std::move(ev->payload));
  }
}

}  // namespace device_mux
