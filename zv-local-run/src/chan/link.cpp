// The link operations on each transport: whole WebSocket messages, or a multiplexed stream
// whose sends are paced by its credit window.

#include "chan/link.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "chan/channel_log.h"
#include "chan/deadline.h"
#include "chan/ws_error.h"
#include "net/websocket.h"

namespace chan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

// A WebSocket write is never raced: a watchdog drops the connection, which ends the write.
asio::awaitable<SendEnd> ws_timed(net::WebSocket& ws, asio::awaitable<std::expected<void, net::WsError>> op,
                                  SendTimers t) {
  if (t.stop && t.stop->is_cancelled()) {
    ws.abort();
    co_return SendEnd::Stopped;
  }
  const std::chrono::milliseconds limit = limit_of(t);
  auto bounded = within_or_stop(ws, t.clock, limit, std::move(t.stop), std::move(op));
  auto r = co_await std::move(bounded);
  if (!r) co_return r.error() == Cut::Limit ? SendEnd::TimedOut : SendEnd::Stopped;
  co_return r->has_value() ? SendEnd::Sent : SendEnd::Failed;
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
    if (!r) co_return of_stream_end(r.error());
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
  auto sending = ws_timed(ws, ws.send_text(std::move(text)), std::move(timers));
  co_return co_await std::move(sending);
}

asio::awaitable<SendEnd> send_binary_reusing(Link& link, std::string& bytes, SendTimers timers) {
  if (auto* s = link.stream()) {
    auto sending =
        stream_timed(stream_send(s, zv_mux::Message::of_binary(std::exchange(bytes, {}))), std::move(timers));
    co_return co_await std::move(sending);
  }
  net::WebSocket& ws = *link.websocket();
  auto sending = ws_timed(ws, ws.send_binary_in_place(bytes), std::move(timers));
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
  auto sending = ws_timed(ws, ws.send_batch(messages), std::move(timers));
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
  auto sending = ws_timed(ws, ws.send_text_batch(std::move(texts)), within_limit(limit));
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
