// The link operations on each transport: whole WebSocket messages, or a multiplexed stream
// whose sends are paced by its credit window.

#include "chan/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "chan/channel_log.h"
#include "rt/select.h"
#include "chan/ws_error.h"
#include "net/websocket.h"

namespace chan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace detail {

// Shared by the link and its watchdog; the WebSocket is touched only under the lock, and only
// while a send is under way.
struct SendWatch {
  std::mutex m;
  net::WebSocket* ws = nullptr;  // while a send is under way
  std::int64_t deadline = 0;     // the send's end, monotonic ms of `clock`
  std::int64_t period = 0;       // how long the watchdog sleeps while no send is under way
  std::optional<SendEnd> fired;  // what ended the send under way
  std::int64_t wake_at = 0;      // when the watchdog looks next
  rt::CancelToken nudge;         // wakes it before then
  bool ended = false;            // the link is gone
  std::shared_ptr<rt::Clock> clock;
  std::optional<rt::CancelToken> stop;
};

std::shared_ptr<SendWatch>& send_watch(Link& link) { return link.watch_; }

}  // namespace detail

namespace {

void end_watch(const std::shared_ptr<detail::SendWatch>& w) {
  if (!w) return;
  rt::CancelToken nudge;
  {
    std::lock_guard lock(w->m);
    w->ended = true;
    nudge = w->nudge;
  }
  nudge.cancel();
}

}  // namespace

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    end_watch(watch_);
    v_ = std::move(other.v_);
    ws_closed_ = other.ws_closed_;
    watch_ = std::move(other.watch_);
  }
  return *this;
}

Link::~Link() { end_watch(watch_); }

namespace {

Msg of_stream_end(const zv_mux::StreamEnd& e) {
  if (e.kind == zv_mux::StreamEnd::Kind::Lost) return Msg::lost("mux connection lost");
  return Msg::close(e.code, e.reason);
}

asio::awaitable<bool> stream_send(zv_mux::MuxStream* s, zv_mux::Message m) {
  auto sending = s->send(std::move(m));
  auto r = co_await std::move(sending);
  co_return r.has_value();
}

// The limit of one send: the idle limit, or what is left of the phase when that is shorter. A
// phase that was over before the send began is for the session's tick to report, not the send.
std::chrono::milliseconds limit_of(const SendTimers& t) {
  if (t.deadline) {
    const std::int64_t left = *t.deadline - t.clock->mono_ms();
    if (left > 0 && left < t.idle.count()) return std::chrono::milliseconds(left);
  }
  return t.idle;
}

asio::awaitable<SendEnd> expiry(SendTimers t) {
  const rt::CancelToken stop = t.stop.value_or(rt::CancelToken());
  auto sleeping = rt::sleep_or_cancel(stop, *t.clock, limit_of(t));
  co_return co_await std::move(sleeping) == rt::SleepOutcome::Elapsed ? SendEnd::TimedOut : SendEnd::Stopped;
}

// A stream's waits (write lock, window) give way to the timers: its send is raced.
asio::awaitable<SendEnd> stream_timed(asio::awaitable<bool> op, SendTimers t) {
  if (t.stop && t.stop->is_cancelled()) co_return SendEnd::Stopped;
  auto limit = expiry(std::move(t));
  auto race = std::move(op) || std::move(limit);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(r) ? SendEnd::Sent : SendEnd::Failed;
  co_return std::get<1>(r);
}

// The watchdog wakes when the send under way is due, or after an idle period when none is, and
// never for a send that ends in time: sends follow each other at the cost of a few stores.
asio::awaitable<void> watch_sends(std::shared_ptr<detail::SendWatch> w) {
  for (;;) {
    const std::int64_t now = w->clock->mono_ms();
    std::int64_t until;
    rt::CancelToken nudge;
    std::optional<rt::CancelToken> stop;
    {
      std::lock_guard lock(w->m);
      stop = w->stop;
      if (w->ended) co_return;
      if (w->ws && !w->fired && now >= w->deadline) {
        w->fired = SendEnd::TimedOut;
        w->ws->abort();
      }
      until = w->ws && !w->fired ? w->deadline : now + w->period;
      w->wake_at = until;
      w->nudge = nudge;
    }
    auto sleeping = rt::sleep_or_cancel(nudge, *w->clock, std::chrono::milliseconds(std::max<std::int64_t>(until - now, 1)));
    if (!stop) {
      co_await std::move(sleeping);
      continue;
    }
    auto either = rt::until_cancelled(*stop, std::move(sleeping));
    if (co_await std::move(either)) continue;
    // Cancelled: the send under way ends now; later ones end before they start.
    std::lock_guard lock(w->m);
    if (w->ws && !w->fired) {
      w->fired = SendEnd::Stopped;
      w->ws->abort();
    }
    if (w->stop && *w->stop == *stop) w->stop.reset();
  }
}

// A WebSocket write is never raced: the link's watchdog drops the connection, which ends the
// write.
asio::awaitable<SendEnd> ws_timed(Link& link, asio::awaitable<std::expected<void, net::WsError>> op, SendTimers t) {
  net::WebSocket& ws = *link.websocket();
  if (t.stop && t.stop->is_cancelled()) {
    ws.abort();
    co_return SendEnd::Stopped;
  }
  std::shared_ptr<detail::SendWatch>& slot = detail::send_watch(link);
  if (!slot) {
    slot = std::make_shared<detail::SendWatch>();
    slot->clock = t.clock;
    asio::co_spawn(co_await asio::this_coro::executor, watch_sends(slot), asio::detached);
  }
  detail::SendWatch& w = *slot;
  const std::chrono::milliseconds limit = limit_of(t);
  std::optional<rt::CancelToken> nudge;
  {
    std::lock_guard lock(w.m);
    w.ws = &ws;
    w.deadline = w.clock->mono_ms() + limit.count();
    w.period = t.idle.count();
    w.fired.reset();
    const bool new_stop = t.stop && !(w.stop && *w.stop == *t.stop);
    if (new_stop) w.stop = t.stop;
    if (new_stop || w.deadline < w.wake_at) nudge = w.nudge;
  }
  // A deadline sooner than the watchdog's next look (a phase about to end), or a token it does
  // not watch yet, wakes it now.
  if (nudge) nudge->cancel();
  auto r = co_await std::move(op);
  std::optional<SendEnd> fired;
  {
    std::lock_guard lock(w.m);
    w.ws = nullptr;
    fired = w.fired;
  }
  if (fired) co_return *fired;
  co_return r.has_value() ? SendEnd::Sent : SendEnd::Failed;
}

SendTimers within_limit(std::chrono::milliseconds limit) {
  SendTimers t;
  t.idle = limit;
  return t;
}

}  // namespace

asio::awaitable<Msg> recv(Link& link) {
  if (auto* s = link.stream()) {
    auto receiving = s->recv();
    auto r = co_await std::move(receiving);
    if (!r) {
      const zv_mux::StreamEnd& end = r.error();
      if (end.kind == zv_mux::StreamEnd::Kind::Local && end.code == 1009) link.refused_ = true;
      co_return of_stream_end(end);
    }
    co_return r->text ? Msg::text(std::move(r->data)) : Msg::binary(std::move(r->data));
  }
  net::WebSocket& ws = *link.websocket();
  if (link.ws_closed_ || !ws.is_open()) co_return Msg::eof();
  auto reading = ws.read();
  auto m = co_await std::move(reading);
  if (m) co_return m->text ? Msg::text(std::move(m->data)) : Msg::binary(std::move(m->data));
  const net::WsError& e = m.error();
  if (e.kind == net::WsError::Kind::Closed) {
    link.ws_closed_ = true;
    auto cr = ws.close_reason();
    if (!cr) co_return Msg::close(std::nullopt, {});
    co_return Msg::close(cr->code, cr->reason);
  }
  // We closed it with 1009 ourselves, as a stream does when it refuses a message.
  if (e.kind == net::WsError::Kind::TooBig) {
    link.ws_closed_ = true;
    link.refused_ = true;
    co_return Msg::close(1009, "message too big");
  }
  if (is_peer_reset(e)) co_return Msg::lost(ws_error_detail(e));
  co_return Msg::error(ws_error_detail(e));
}

asio::awaitable<bool> send_text(Link& link, std::string text) {
  if (auto* s = link.stream()) {
    auto sending = stream_send(s, zv_mux::Message::of_text(std::move(text)));
    co_return co_await std::move(sending);
  }
  auto sending = link.websocket()->send_text(std::move(text));
  auto r = co_await std::move(sending);
  co_return r.has_value();
}

asio::awaitable<bool> send_binary(Link& link, std::string bytes) {
  if (auto* s = link.stream()) {
    auto sending = stream_send(s, zv_mux::Message::of_binary(std::move(bytes)));
    co_return co_await std::move(sending);
  }
  auto sending = link.websocket()->send_binary(std::move(bytes));
  auto r = co_await std::move(sending);
  co_return r.has_value();
}

asio::awaitable<SendEnd> send_text(Link& link, std::string text, SendTimers timers) {
  if (auto* s = link.stream()) {
    auto sending = stream_timed(stream_send(s, zv_mux::Message::of_text(std::move(text))), std::move(timers));
    co_return co_await std::move(sending);
  }
  net::WebSocket& ws = *link.websocket();
  auto sending = ws_timed(link, ws.send_text(std::move(text)), std::move(timers));
  co_return co_await std::move(sending);
}

asio::awaitable<SendEnd> send_binary_reusing(Link& link, std::string& bytes, SendTimers timers) {
  if (auto* s = link.stream()) {
    auto sending =
        stream_timed(stream_send(s, zv_mux::Message::of_binary(std::exchange(bytes, {}))), std::move(timers));
    co_return co_await std::move(sending);
  }
  net::WebSocket& ws = *link.websocket();
  auto sending = ws_timed(link, ws.send_binary_in_place(bytes), std::move(timers));
  co_return co_await std::move(sending);
}

asio::awaitable<SendEnd> send_batch(Link& link, std::span<const net::WsOutMessage> messages, SendTimers timers) {
  if (auto* s = link.stream()) {
    // Each message is one send, each under the same timers.
    for (const net::WsOutMessage& m : messages) {
      std::string data(m.data);
      auto sending = stream_timed(stream_send(s, m.text ? zv_mux::Message::of_text(std::move(data))
                                                        : zv_mux::Message::of_binary(std::move(data))),
                                  timers);
      if (SendEnd e = co_await std::move(sending); e != SendEnd::Sent) co_return e;
    }
    co_return SendEnd::Sent;
  }
  net::WebSocket& ws = *link.websocket();
  auto sending = ws_timed(link, ws.send_batch(messages), std::move(timers));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> send(Link& link, std::string text, std::chrono::milliseconds limit) {
  auto sending = send_text(link, std::move(text), within_limit(limit));
  co_return co_await std::move(sending) == SendEnd::Sent;
}

asio::awaitable<bool> send_all(Link& link, std::vector<std::string> texts, std::chrono::milliseconds limit) {
  if (texts.size() == 1 || link.is_mux()) {
    for (std::string& t : texts) {
      auto sending = send(link, std::move(t), limit);
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  }
  net::WebSocket& ws = *link.websocket();
  auto sending = ws_timed(link, ws.send_text_batch(std::move(texts)), within_limit(limit));
  co_return co_await std::move(sending) == SendEnd::Sent;
}

asio::awaitable<void> close(Link& link, std::optional<CloseRequest> request, std::chrono::milliseconds limit) {
  if (auto* s = link.stream()) {
    if (request) {
      s->close(request->code, std::move(request->reason));
    } else {
      s->close(1000, {});
    }
    co_return;
  }
  net::WebSocket& ws = *link.websocket();
  if (!ws.is_open()) co_return;
  // Our Close may take the whole limit to go out; waiting for the peer's answer is worth at
  // most a second of it.
  const auto drain = std::min(limit, std::chrono::milliseconds(1000));
  std::uint16_t code = request ? request->code : 0;  // 0: a Close frame without payload
  std::string reason = request ? std::move(request->reason) : std::string();
  auto closing = ws.close(code, std::move(reason), limit, drain);
  co_await std::move(closing);
}

asio::awaitable<void> drain(net::WebSocket& ws, std::chrono::milliseconds limit) {
  auto draining = proxy::close_wait(ws, limit);
  co_await std::move(draining);
}

std::function<void(std::string_view, std::string_view)> log_link_event(std::optional<std::filesystem::path> dir,
                                                                       std::string session_id) {
  return channel::session_log(std::move(dir), std::move(session_id));
}

}  // namespace chan
