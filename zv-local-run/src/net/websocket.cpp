// WebSocket connect (direct or tunnelled), TLS for "wss", the opening handshake, and the
// message operations over the Beast stream.

#include "net/websocket.h"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>
#include <variant>

#include "encoding/ws_frame.h"
#include "logging/log.h"
#include "net/batching_stream.h"
#include "net/connect.h"
#include "net/tls_context.h"
#include "net/tunnel.h"
#include "rt/mutex.h"
#include "unicode/text.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Beast's stream for the opening handshake, over ours for everything after it.
using PlainWs = websocket::stream<net::BatchingStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<net::BatchingStream<beast::ssl_stream<beast::tcp_stream>>>;

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

net::WsError ws_error_of(const boost::system::error_code& ec) {
  net::WsError e;
  if (ec == websocket::error::closed) {
    e.kind = net::WsError::Kind::Closed;
  } else if (ec == beast::error::timeout) {
    e.kind = net::WsError::Kind::Timeout;
  } else if (ec == websocket::error::message_too_big) {
    e.kind = net::WsError::Kind::TooBig;
  } else if (net::is_os_error(ec)) {
    e.kind = net::WsError::Kind::Io;
    e.io = net::io_kind_of(ec);
  } else {
    e.kind = net::WsError::Kind::Other;
  }
  e.message = ec.message();
  return e;
}

// Masking keys for a plain connection's frames, from the system's random source as the
// protocol asks, drawn a few thousand bytes at a time instead of once a frame; no byte is
// handed out twice. Used under the connection's write lock.
class MaskKeys {
 public:
  bool draw(std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size();) {
      if (at_ == pool_.size()) {
        if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
        at_ = 0;
      }
      const std::size_t k = std::min(out.size() - i, pool_.size() - at_);
      std::memcpy(out.data() + i, pool_.data() + at_, k);
      at_ += k;
      i += k;
    }
    return true;
  }

 private:
  std::array<unsigned char, 4096> pool_{};
  std::size_t at_ = pool_.size();
};

}  // namespace

namespace net {

// After the opening handshake (Beast's) the connection is ours: every frame in either direction
// is read and written by the code below, through the batching stream under Beast's.
struct WebSocket::Impl {
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  std::atomic<std::uint64_t> control{0};  // ping and pong frames read from the peer
  // One message, batch or control frame of ours at a time, whichever task sends it (the reader
  // answers pings and Close frames through it too).
  rt::Mutex writes;
  MaskKeys keys;
  unsigned flushes_in_a_row = 0;  // flushes done at once since the writer last yielded
  // One reader at a time: a close that drains the connection waits for a read under way.
  rt::Mutex reads;
  std::string in;  // what was read and not yet parsed: in[in_at, in_len)
  std::size_t in_at = 0, in_len = 0;
  std::atomic<bool> sent_close{false};  // our Close frame is out: no frame may follow it
  std::atomic<bool> ended{false};       // closed or failed: nothing more to read or send
  std::optional<WsClose> peer_close;    // set by the reader only

  template <class F>
  auto with(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) return f(p->next_layer());
    return f(std::get<TlsWs>(ws).next_layer());
  }
  bool open() const { return !std::holds_alternative<std::monostate>(ws); }
};

namespace {

// Aborts a WebSocket when its time limit passes, unless disarmed first by going out of scope.
// Its timer runs on the caller's executor (a strand), so it never runs alongside the
// operation's own steps. The operation is awaited directly rather than raced against a
// timer, which keeps per-operation cancellation out of the way.
class AbortWatch {
 public:
  AbortWatch(asio::any_io_executor ex, WebSocket& ws, std::chrono::milliseconds limit)
      : timer_(std::move(ex), limit), armed_(std::make_shared<bool>(true)) {
    timer_.async_wait([armed = armed_, target = &ws](const boost::system::error_code& ec) {
      if (!ec && *armed) target->abort();
    });
  }
  ~AbortWatch() {
    *armed_ = false;
    timer_.cancel();
  }
  AbortWatch(const AbortWatch&) = delete;
  AbortWatch& operator=(const AbortWatch&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

namespace {

using encoding::WsOpcode;

WsError not_open() { return WsError{WsError::Kind::Other, IoKind::NotConnected, "websocket is not open", {}}; }

WsError no_random_bytes() {
  return WsError{WsError::Kind::Other, IoKind::Other, "no random bytes for frame masks", {}};
}

// The largest message read; a longer one fails the connection.
constexpr std::uint64_t kMaxMessage = 16 * 1024 * 1024;

// Close codes a peer may send (the reserved and unassigned ones are a protocol error).
bool valid_close_code(std::uint16_t c) {
  if (c >= 1000 && c <= 1003) return true;
  if (c >= 1007 && c <= 1013) return true;
  return c >= 3000;
}

// Appends one client frame: its header, then `head` and `body` as one masked payload.
void append_frame(std::string& out, WsOpcode op, std::string_view head, std::string_view body,
                  const unsigned char* key) {
  const std::uint64_t len = head.size() + body.size();
  char hdr[encoding::kMaxWsFrameHeader];
  out.append(hdr, encoding::ws_frame_header(hdr, op, len, key));
  const std::size_t at = out.size();
  // g++ 12 hands the operation the new capacity, not the size: return our own count.
  out.resize_and_overwrite(at + len, [&](char* dst, std::size_t) {
    std::size_t phase = encoding::ws_mask_copy(dst + at, head, key, 0);
    encoding::ws_mask_copy(dst + at + head.size(), body, key, phase);
    return at + len;
  });
}

// The frames of `messages` into the held stream's buffer, in one pass over each payload: each
// of opcode `ops[i]`, or all of `ops[0]` when one is given. Under the write lock.
template <class S>
std::expected<void, WsError> frame_viewed(WebSocket::Impl& impl, S& s, std::span<const WsOpcode> ops,
                                          std::span<const WsParts> messages) {
  if (impl.ended || impl.sent_close) return std::unexpected(ws_error_of(websocket::error::closed));
  std::vector<unsigned char> key(4 * messages.size());
  if (!impl.keys.draw(key)) return std::unexpected(no_random_bytes());
  std::size_t total = 0;
  for (const WsParts& m : messages) total += m.head.size() + m.body.size() + encoding::kMaxWsFrameHeader;
  s.hold();
  std::string& out = s.held_bytes();
  out.reserve(out.size() + total);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    append_frame(out, ops[ops.size() == 1 ? 0 : i], messages[i].head, messages[i].body, key.data() + 4 * i);
  }
  return {};
}

// One message whose bytes are the sender's to change: masked where they lie. Its header waits
// in the held buffer; the payload follows it in the flush without a copy. Under the write lock.
template <class S>
std::expected<void, WsError> frame_owned(WebSocket::Impl& impl, S& s, WsOpcode op, std::string& payload) {
  if (impl.ended || impl.sent_close) return std::unexpected(ws_error_of(websocket::error::closed));
  std::array<unsigned char, 4> key;
  if (!impl.keys.draw(key)) return std::unexpected(no_random_bytes());
  encoding::ws_mask_copy(payload.data(), payload, key.data(), 0);
  char hdr[encoding::kMaxWsFrameHeader];
  s.hold();
  s.held_bytes().append(hdr, encoding::ws_frame_header(hdr, op, payload.size(), key.data()));
  return {};
}

// Binary messages whose bodies are the sender's to change: each frame's header and masked head
// go into the held buffer, each body is masked where it lies, and `buffers` gets the flush's
// sequence, the held bytes with every body between them. Under the write lock.
template <class S>
std::expected<void, WsError> frame_in_place(WebSocket::Impl& impl, S& s, std::span<const WsPartsInPlace> messages,
                                            std::vector<asio::const_buffer>& buffers) {
  if (impl.ended || impl.sent_close) return std::unexpected(ws_error_of(websocket::error::closed));
  std::vector<unsigned char> key(4 * messages.size());
  if (!impl.keys.draw(key)) return std::unexpected(no_random_bytes());
  std::size_t total = 0;
  for (const WsPartsInPlace& m : messages) total += m.head.size() + encoding::kMaxWsFrameHeader;
  s.hold();
  std::string& out = s.held_bytes();
  out.reserve(out.size() + total);
  std::vector<std::size_t> ends;  // where each message's bytes in the held buffer end
  ends.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const WsPartsInPlace& m = messages[i];
    const unsigned char* k = key.data() + 4 * i;
    char hdr[encoding::kMaxWsFrameHeader];
    out.append(hdr, encoding::ws_frame_header(hdr, WsOpcode::Binary, m.head.size() + m.body.size(), k));
    const std::size_t from = out.size();
    std::size_t phase = 0;
    out.resize_and_overwrite(from + m.head.size(), [&](char* dst, std::size_t) {
      phase = encoding::ws_mask_copy(dst + from, m.head, k, 0);
      return from + m.head.size();
    });
    ends.push_back(out.size());
    encoding::ws_mask_copy(m.body.data(), std::string_view(m.body.data(), m.body.size()), k, phase);
  }
  buffers.clear();
  std::size_t at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    buffers.push_back(asio::buffer(out.data() + at, ends[i] - at));
    buffers.push_back(asio::buffer(messages[i].body.data(), messages[i].body.size()));
    at = ends[i];
  }
  return {};
}

// A flush the socket takes at once goes on without a trip through the event loop; a writer the
// socket keeps up with would then never give its thread to other tasks: one such flush in this
// many yields once.
constexpr unsigned kFlushesBeforeYield = 16;

// Writes what the held buffer gathered, then `tail`; or, given `buffers`, those in order.
// Under the write lock.
template <class S>
asio::awaitable<std::expected<void, WsError>> flush_held(WebSocket::Impl& impl, S& s, asio::const_buffer tail,
                                                         std::span<const asio::const_buffer> buffers = {}) {
  if (buffers.empty() ? s.flush_now(tail) : s.flush_now(buffers)) {
    // Going on here rather than through the queue spares handing the task's next step to
    // another thread, which has to be woken for it.
    if (++impl.flushes_in_a_row == kFlushesBeforeYield) {
      impl.flushes_in_a_row = 0;
      auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(yielding);
    }
    co_return std::expected<void, WsError>{};
  }
  impl.flushes_in_a_row = 0;
  boost::system::error_code ec;
  auto flushing = s.async_flush(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(flushing);
  if (ec) co_return std::unexpected(ws_error_of(ec));
  co_return std::expected<void, WsError>{};
}

// Frames `messages` under the write lock and writes them in one flush.
asio::awaitable<std::expected<void, WsError>> send_viewed(WebSocket::Impl& impl, std::span<const WsOpcode> ops,
                                                          std::span<const WsParts> messages) {
  auto waiting = impl.writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  // A named closure: the coroutine it makes refers to it until it ends.
  auto send = [&](auto& s) -> asio::awaitable<std::expected<void, WsError>> {
    if (auto framed = frame_viewed(impl, s, ops, messages); !framed) co_return std::unexpected(framed.error());
    auto flushing = flush_held(impl, s, {});
    co_return co_await std::move(flushing);
  };
  auto sending = impl.with(send);
  co_return co_await std::move(sending);
}

// Frames `messages` under the write lock, masking their bodies where they lie, and writes them in
// one flush.
asio::awaitable<std::expected<void, WsError>> send_in_place(WebSocket::Impl& impl,
                                                            std::span<const WsPartsInPlace> messages) {
  auto waiting = impl.writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  // A named closure: the coroutine it makes refers to it until it ends.
  auto send = [&](auto& s) -> asio::awaitable<std::expected<void, WsError>> {
    std::vector<asio::const_buffer> buffers;
    if (auto framed = frame_in_place(impl, s, messages, buffers); !framed) co_return std::unexpected(framed.error());
    auto flushing = flush_held(impl, s, {}, buffers);
    co_return co_await std::move(flushing);
  };
  auto sending = impl.with(send);
  co_return co_await std::move(sending);
}

// `data` is masked where it lies and written from there; it stays the caller's.
asio::awaitable<std::expected<void, WsError>> send_owned(WebSocket::Impl& impl, WsOpcode op, std::string& data) {
  auto waiting = impl.writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  // A named closure: the coroutine it makes refers to it until it ends.
  auto send = [&](auto& s) -> asio::awaitable<std::expected<void, WsError>> {
    if (auto framed = frame_owned(impl, s, op, data); !framed) co_return std::unexpected(framed.error());
    auto flushing = flush_held(impl, s, asio::buffer(data));
    co_return co_await std::move(flushing);
  };
  auto sending = impl.with(send);
  co_return co_await std::move(sending);
}

// A control frame of ours; a Close marks the connection as closing once it is framed, so that
// nothing follows it.
asio::awaitable<std::expected<void, WsError>> send_control(WebSocket::Impl& impl, WsOpcode op,
                                                           std::string_view payload) {
  auto waiting = impl.writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  const WsParts one{payload, {}};
  // A named closure: the coroutine it makes refers to it until it ends.
  auto send = [&](auto& s) -> asio::awaitable<std::expected<void, WsError>> {
    if (auto framed = frame_viewed(impl, s, std::span(&op, 1), std::span(&one, 1)); !framed) {
      co_return std::unexpected(framed.error());
    }
    if (op == WsOpcode::Close) impl.sent_close = true;
    auto flushing = flush_held(impl, s, {});
    co_return co_await std::move(flushing);
  };
  auto sending = impl.with(send);
  co_return co_await std::move(sending);
}

// Ends the connection from our side once the closing handshake is done or the peer broke the
// protocol: waits for the peer to close its end, then closes the socket.
template <class S>
asio::awaitable<void> teardown_on(WebSocket::Impl& impl, S& s) {
  impl.ended = true;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto tearing = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&s](auto handler) { async_teardown(beast::role_type::client, s, std::move(handler)); }, token);
  co_await std::move(tearing);
  beast::get_lowest_layer(s).close();
}

// Fails the connection on a frame no server may send: our Close with `code` (unless ours is out
// already), then the teardown.
template <class S>
asio::awaitable<WsError> fail_on(WebSocket::Impl& impl, S& s, std::uint16_t code, websocket::error why) {
  if (!impl.sent_close) {
    const std::string payload = encoding::ws_close_payload(code, {});
    auto closing = send_control(impl, WsOpcode::Close, payload);
    (void)co_await std::move(closing);
  }
  auto tearing = teardown_on(impl, s);
  co_await std::move(tearing);
  co_return ws_error_of(why);
}

// Until in[in_at, in_len) holds at least `n` bytes (n fits the buffer).
template <class S>
asio::awaitable<boost::system::error_code> fill(WebSocket::Impl& impl, S& s, std::size_t n) {
  if (impl.in.empty()) impl.in.resize(S::kReadChunk);
  if (impl.in_len - impl.in_at >= n) co_return boost::system::error_code{};
  if (impl.in.size() - impl.in_at < n) {
    std::memmove(impl.in.data(), impl.in.data() + impl.in_at, impl.in_len - impl.in_at);
    impl.in_len -= impl.in_at;
    impl.in_at = 0;
  }
  while (impl.in_len - impl.in_at < n) {
    boost::system::error_code ec;
    auto reading = s.async_read_some(asio::buffer(impl.in.data() + impl.in_len, impl.in.size() - impl.in_len),
                                     asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t got = co_await std::move(reading);
    if (ec) co_return ec;
    impl.in_len += got;
  }
  co_return boost::system::error_code{};
}

// The next frame's payload of `len` bytes appended to `into`: what was read already, the rest
// straight from the stream.
template <class S>
asio::awaitable<boost::system::error_code> read_payload(WebSocket::Impl& impl, S& s, std::uint64_t len,
                                                        std::string& into) {
  const std::size_t have = std::min<std::uint64_t>(len, impl.in_len - impl.in_at);
  into.append(impl.in.data() + impl.in_at, have);
  impl.in_at += have;
  std::size_t rest = len - have;
  if (rest == 0) co_return boost::system::error_code{};
  if (rest < impl.in.size() / 2) {
    // A short remainder comes in through the buffer with whatever follows it.
    auto filling = fill(impl, s, rest);
    if (auto ec = co_await std::move(filling)) co_return ec;
    into.append(impl.in.data() + impl.in_at, rest);
    impl.in_at += rest;
    co_return boost::system::error_code{};
  }
  std::size_t at = into.size();
  into.resize(at + rest);
  while (rest > 0) {
    boost::system::error_code ec;
    auto reading = s.async_read_some(asio::buffer(into.data() + at, rest), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t got = co_await std::move(reading);
    if (ec) co_return ec;
    at += got;
    rest -= got;
  }
  co_return boost::system::error_code{};
}

// The next whole message, answering pings and the peer's Close on the way; with `control`, a
// ping or pong between messages comes out too.
template <class S>
asio::awaitable<std::expected<WsMessage, WsError>> read_on(WebSocket::Impl& impl, S& s, bool control_out) {
  WsMessage m;
  bool in_message = false;
  auto io_failed = [&](boost::system::error_code ec) {
    impl.ended = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().close(ignored);
    return std::unexpected(ws_error_of(ec));
  };
  for (;;) {
    auto filling = fill(impl, s, 2);
    if (auto ec = co_await std::move(filling)) co_return io_failed(ec);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(impl.in[impl.in_at + i]); };
    const bool fin = byte(0) & 0x80;
    const unsigned op = byte(0) & 0x0f;
    const bool control = op >= 0x8;
    std::uint64_t len = byte(1) & 0x7f;
    const std::size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
    std::optional<websocket::error> bad;
    std::uint16_t code = 1002;  // protocol error
    if (byte(0) & 0x70) {
      bad = websocket::error::bad_reserved_bits;
    } else if (op == 0 && !in_message) {
      bad = websocket::error::bad_continuation;
    } else if ((op == 1 || op == 2) && in_message) {
      bad = websocket::error::bad_data_frame;
    } else if ((op > 2 && op < 8) || op > 10) {
      bad = websocket::error::bad_opcode;
    } else if (control && !fin) {
      bad = websocket::error::bad_control_fragment;
    } else if (control && len > 125) {
      bad = websocket::error::bad_control_size;
    } else if (byte(1) & 0x80) {
      bad = websocket::error::bad_masked_frame;
    }
    if (!bad) {
      auto more = fill(impl, s, head);
      if (auto ec = co_await std::move(more)) co_return io_failed(ec);
      if (head > 2) {
        len = 0;
        for (std::size_t i = 2; i < head; ++i) len = (len << 8) | byte(i);
        if ((head == 4 && len < 126) || (head == 10 && (len < 0x10000 || len >> 63))) bad = websocket::error::bad_size;
      }
      if (!bad && !control && m.data.size() + len > kMaxMessage) {
        bad = websocket::error::message_too_big;
        code = 1009;
        // The peer's fault, and one that a new connection repeats: the log names it.
        logging::warn("websocket", "message over the size limit, connection closed",
                      {{"size", m.data.size() + len}, {"limit", kMaxMessage}});
      }
    }
    if (bad) {
      auto failing = fail_on(impl, s, code, *bad);
      co_return std::unexpected(co_await std::move(failing));
    }
    impl.in_at += head;
    if (!control) {
      if (!in_message) m.text = op == 1;
      in_message = true;
      auto payload = read_payload(impl, s, len, m.data);
      if (auto ec = co_await std::move(payload)) co_return io_failed(ec);
      if (!fin) continue;
      if (m.text && !unicode::is_utf8(m.data)) {
        auto failing = fail_on(impl, s, 1007, websocket::error::bad_frame_payload);
        co_return std::unexpected(co_await std::move(failing));
      }
      co_return m;
    }
    auto more = fill(impl, s, len);
    if (auto ec = co_await std::move(more)) co_return io_failed(ec);
    const std::string payload(impl.in.data() + impl.in_at, len);
    impl.in_at += len;
    if (op == 0x9 || op == 0xA) {
      // Pings and pongs while closing count for nothing, and a ping then gets no answer.
      if (impl.sent_close) continue;
      impl.control.fetch_add(1, std::memory_order_relaxed);
      if (op == 0x9) {
        auto answering = send_control(impl, WsOpcode::Pong, payload);
        if (auto sent = co_await std::move(answering); !sent) {
          impl.ended = true;
          co_return std::unexpected(sent.error());
        }
      }
      // Inside a fragmented message the fragments are what the caller will see.
      if (control_out && !in_message) {
        WsMessage c;
        c.text = false;
        c.control = true;
        co_return c;
      }
      continue;
    }
    // The peer's Close: it ends the closing handshake we began, or we answer it with its code.
    WsClose cr;
    std::optional<websocket::error> bad_close;
    if (payload.size() == 1) {
      bad_close = websocket::error::bad_close_size;
    } else if (payload.size() >= 2) {
      cr.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                           static_cast<unsigned char>(payload[1]));
      cr.reason = payload.substr(2);
      if (!valid_close_code(cr.code)) {
        bad_close = websocket::error::bad_close_code;
      } else if (!unicode::is_utf8(cr.reason)) {
        bad_close = websocket::error::bad_close_payload;
      }
    }
    if (bad_close) {
      auto failing = fail_on(impl, s, 1002, *bad_close);
      co_return std::unexpected(co_await std::move(failing));
    }
    if (cr.code != 0) impl.peer_close = cr;
    if (!impl.sent_close) {
      const std::string answer = encoding::ws_close_payload(cr.code == 0 ? 1000 : cr.code, {});
      auto answering = send_control(impl, WsOpcode::Close, answer);
      (void)co_await std::move(answering);
    }
    auto tearing = teardown_on(impl, s);
    co_await std::move(tearing);
    co_return std::unexpected(ws_error_of(websocket::error::closed));
  }
}

}  // namespace

std::uint64_t WebSocket::control_frames() const {
  return impl_ ? impl_->control.load(std::memory_order_relaxed) : 0;
}

asio::awaitable<std::expected<WsMessage, WsError>> WebSocket::read() {
  auto reading = read_message(false);
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<WsMessage, WsError>> WebSocket::read_or_control() {
  auto reading = read_message(true);
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<WsMessage, WsError>> WebSocket::read_message(bool control) {
  if (!is_open()) co_return std::unexpected(not_open());
  auto waiting = impl_->reads.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  if (impl_->ended) co_return std::unexpected(ws_error_of(asio::error::operation_aborted));
  auto reading = impl_->with([&](auto& s) { return read_on(*impl_, s, control); });
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_text(std::string text) {
  if (!is_open()) co_return std::unexpected(not_open());
  co_return co_await send_owned(*impl_, WsOpcode::Text, text);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary(std::string bytes) {
  co_return co_await send_binary_in_place(bytes);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary_in_place(std::string& bytes) {
  if (!is_open()) co_return std::unexpected(not_open());
  co_return co_await send_owned(*impl_, WsOpcode::Binary, bytes);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary_parts(std::string_view head,
                                                                         std::string_view body) {
  if (!is_open()) co_return std::unexpected(not_open());
  const WsParts one{head, body};
  const WsOpcode op = WsOpcode::Binary;
  auto sending = send_viewed(*impl_, std::span(&op, 1), std::span(&one, 1));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary_batch(std::vector<WsPartsInPlace> messages) {
  if (!is_open()) co_return std::unexpected(not_open());
  if (messages.empty()) co_return std::expected<void, WsError>{};
  auto sending = send_in_place(*impl_, messages);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_text_batch(std::vector<std::string> texts) {
  std::vector<WsOutMessage> messages;
  messages.reserve(texts.size());
  for (const std::string& t : texts) messages.push_back(WsOutMessage{true, t});
  auto sending = send_batch(messages);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_batch(std::span<const WsOutMessage> messages) {
  if (!is_open()) co_return std::unexpected(not_open());
  if (messages.empty()) co_return std::expected<void, WsError>{};
  std::vector<WsOpcode> ops;
  std::vector<WsParts> parts;
  ops.reserve(messages.size());
  parts.reserve(messages.size());
  for (const WsOutMessage& m : messages) {
    ops.push_back(m.text ? WsOpcode::Text : WsOpcode::Binary);
    parts.push_back(WsParts{m.data, {}});
  }
  auto sending = send_viewed(*impl_, ops, parts);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::ping(std::string payload) {
  if (!is_open()) co_return std::unexpected(not_open());
  if (payload.size() > 125) payload.resize(125);
  auto sending = send_control(*impl_, WsOpcode::Ping, payload);
  co_return co_await std::move(sending);
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason,
                                       std::chrono::milliseconds limit) {
  if (!is_open()) co_return;
  {
    // Our Close, then what arrives is dropped until the peer's Close, and the socket shuts; a
    // send stuck on a peer that reads nothing, or a peer that never answers, is cut off by the
    // watchdog.
    AbortWatch watch(co_await asio::this_coro::executor, *this, limit);
    const std::string payload = encoding::ws_close_payload(code, reason);
    auto closing = send_control(*impl_, WsOpcode::Close, payload);
    (void)co_await std::move(closing);
    for (;;) {
      auto reading = read();
      if (auto m = co_await std::move(reading); !m) break;
    }
  }
  abort();
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason, std::chrono::milliseconds send_limit,
                                       std::chrono::milliseconds drain_limit) {
  if (!is_open()) co_return;
  bool sent = false;
  {
    AbortWatch watch(co_await asio::this_coro::executor, *this, send_limit);
    const std::string payload = encoding::ws_close_payload(code, reason);
    auto closing = send_control(*impl_, WsOpcode::Close, payload);
    sent = (co_await std::move(closing)).has_value();
  }
  if (sent && is_open()) {
    auto draining = proxy::close_wait(*this, drain_limit);
    co_await std::move(draining);
  }
  abort();
}

std::optional<WsClose> WebSocket::close_reason() const {
  if (!impl_ || !impl_->open() || !impl_->ended) return std::nullopt;
  return impl_->peer_close;
}

void WebSocket::abort() {
  if (!is_open()) return;
  impl_->with([](auto& s) {
    beast::get_lowest_layer(s).close();
    return 0;
  });
}

bool WebSocket::is_open() const { return impl_ && impl_->open(); }

}  // namespace net

namespace proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using net::WsError;

struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::uint16_t port = 0;
  std::string host_header;  // the authority as written
  std::string path;         // path and query
};

std::expected<Target, WsError> target_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) {
    return std::unexpected(WsError{WsError::Kind::Url, net::IoKind::InvalidInput, "invalid websocket url", {}});
  }
  Target t;
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(WsError{WsError::Kind::Url, net::IoKind::InvalidInput, "websocket url must be ws:// or wss://", {}});
  }
  t.tls = scheme == "wss";
  std::string_view h = parsed->encoded_host();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  t.host = std::string(h);
  if (t.host.empty()) {
    return std::unexpected(WsError{WsError::Kind::Url, net::IoKind::InvalidInput, "websocket url has no host", {}});
  }
  t.port = parsed->has_port() ? parsed->port_number() : (t.tls ? 443 : 80);
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

template <class Ws>
asio::awaitable<std::expected<net::WsResponse, WsError>> handshake(Ws& ws, const Target& t,
                                                                  const net::HeaderList& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    std::vector<std::string> seen;
    for (const auto& [k, v] : headers) {
      bool again = false;
      for (const auto& s : seen) again = again || iequals_ascii(s, k);
      if (again) {
        req.insert(k, v);
      } else {
        req.set(k, v);
        seen.push_back(k);
      }
    }
  }));
  websocket::response_type res;
  boost::system::error_code ec;
  co_await ws.async_handshake(res, t.host_header, t.path, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    WsError e = ws_error_of(ec);
    e.kind = e.kind == WsError::Kind::Io ? WsError::Kind::Io : WsError::Kind::Handshake;
    if (res.result_int() != 0) e.status = res.result_int();
    co_return std::unexpected(e);
  }
  net::WsResponse out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  co_return out;
}

asio::awaitable<std::expected<WsConnection, WsError>> finish(tcp::socket socket, const Target& t,
                                                            const net::HeaderList& headers) {
  // Messages leave whole, often small (credits, requests): never held back waiting for an ACK.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  auto impl = std::make_unique<net::WebSocket::Impl>();
  std::expected<net::WsResponse, WsError> res;
  if (!t.tls) {
    auto& ws = impl->ws.emplace<PlainWs>(beast::tcp_stream(std::move(socket)));
    ws.next_layer().stop_after_http_head();
    res = co_await handshake(ws, t, headers);
  } else {
    auto& ws = impl->ws.emplace<TlsWs>(beast::tcp_stream(std::move(socket)), net::tls_client_context());
    auto& tls = ws.next_layer().next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      co_return std::unexpected(WsError{WsError::Kind::Tls, net::IoKind::Other, "tls: cannot set server name", {}});
    }
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    boost::system::error_code ec;
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      WsError e = ws_error_of(ec);
      if (e.kind != WsError::Kind::Io) e.kind = WsError::Kind::Tls;
      e.message = "tls handshake: " + e.message;
      co_return std::unexpected(e);
    }
    ws.next_layer().stop_after_http_head();
    res = co_await handshake(ws, t, headers);
  }
  if (!res) co_return std::unexpected(res.error());
  co_return WsConnection{net::WebSocket(std::move(impl)), std::move(*res)};
}

}  // namespace

asio::awaitable<std::expected<WsConnection, WsError>> connect_ws(net::WsRequest request) {
  co_return co_await connect_ws_with(std::move(request), current());
}

asio::awaitable<std::expected<WsConnection, WsError>> connect_ws_with(net::WsRequest request,
                                                                     std::shared_ptr<const Resolver> resolver) {
  auto target = target_of(request.url);
  if (!target) co_return std::unexpected(target.error());
  std::optional<Route> route = resolver ? resolver->route(request.url) : std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  if (!route) {
    tcp::resolver dns(ex);
    boost::system::error_code ec;
    auto results = co_await dns.async_resolve(target->host, std::to_string(target->port),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ws_error_of(ec));
    tcp::socket socket(ex);
    auto connecting = net::connect_any(socket, results);
    ec = co_await std::move(connecting);
    if (ec) co_return std::unexpected(ws_error_of(ec));
    co_return co_await finish(std::move(socket), *target, request.headers);
  }
  auto tunnel = co_await open_tunnel(*route, target->host, target->port);
  if (!tunnel) {
    logging::debug("proxy", fmt::format("ws via {} failed: {}", route->redacted(), tunnel.error().message));
    co_return std::unexpected(WsError{
        WsError::Kind::Io, tunnel.error().kind,
        fmt::format("proxy connect failed ({}): {}", scheme_word(route->scheme), tunnel.error().message), {}});
  }
  co_return co_await finish(std::move(*tunnel), *target, request.headers);
}

asio::awaitable<std::expected<WsConnection, WsError>> connect_ws_timeout(std::chrono::milliseconds limit,
                                                                        net::WsRequest request) {
  co_return co_await connect_ws_timeout_with(limit, std::move(request), current());
}

asio::awaitable<std::expected<WsConnection, WsError>> connect_ws_timeout_with(
    std::chrono::milliseconds limit, net::WsRequest request, std::shared_ptr<const Resolver> resolver) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = connect_ws_with(std::move(request), std::move(resolver)) ||
              timer.async_wait(asio::use_awaitable);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(WsError{WsError::Kind::Timeout, net::IoKind::TimedOut, "websocket connect timed out", {}});
}

asio::awaitable<void> close_wait(net::WebSocket& ws, std::chrono::milliseconds limit) {
  if (!ws.is_open()) co_return;
  net::AbortWatch watch(co_await asio::this_coro::executor, ws, limit);
  for (;;) {
    auto reading = ws.read();
    auto m = co_await std::move(reading);
    if (!m) co_return;
  }
}

}  // namespace proxy
