// WebSocket connect (direct or tunnelled), TLS for "wss", the opening handshake, and the
// message operations over the Beast stream.

#include "net/websocket.h"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "rt/string_read_buffer.h"

namespace {


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

using PlainWs = websocket::stream<net::BatchingStream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

struct WebSocket::Impl {
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  std::atomic<std::uint64_t> control{0};  // ping and pong frames read from the peer
  // One message or control frame of ours at a time: a plain connection's frames are written
  // past Beast, which therefore cannot order them.
  rt::Mutex writes;
  MaskKeys keys;

  template <class F>
  auto with(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) return f(*p);
    return f(std::get<TlsWs>(ws));
  }
  bool open() const { return !std::holds_alternative<std::monostate>(ws); }
};

namespace {

// Aborts a WebSocket when its time limit passes, unless disarmed first by going out of scope.
// Its timer runs on the caller's executor (a strand), so it never runs alongside the
// operation's own steps. The operation is awaited directly rather than raced against a
// timer, which keeps Beast's per-operation cancellation out of the way.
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

WsError not_open() { return WsError{WsError::Kind::Other, IoKind::NotConnected, "websocket is not open", {}}; }

template <class Ws>
asio::awaitable<std::expected<WsMessage, WsError>> read_on(Ws& ws) {
  WsMessage m;
  rt::StringReadBuffer buf(m.data);
  boost::system::error_code ec;
  co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ws_error_of(ec));
  buf.finish();
  m.text = ws.got_text();
  co_return m;
}

template <class Ws, class Buffers>
asio::awaitable<std::expected<void, WsError>> write_buffers_on(Ws& ws, bool text, Buffers data) {
  boost::system::error_code ec;
  ws.text(text);
  co_await ws.async_write(data, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ws_error_of(ec));
  co_return std::expected<void, WsError>{};
}

template <class Ws>
asio::awaitable<std::expected<void, WsError>> write_on(Ws& ws, bool text, std::string data) {
  auto writing = write_buffers_on(ws, text, asio::buffer(data));
  co_return co_await std::move(writing);
}

// Appends one binary client frame: its header, then `head` and `body` as one masked payload.
void append_client_frame(std::string& out, std::string_view head, std::string_view body, const unsigned char* key) {
  const std::uint64_t len = head.size() + body.size();
  char hdr[encoding::kMaxWsFrameHeader];
  out.append(hdr, encoding::ws_frame_header(hdr, encoding::WsOpcode::Binary, len, key));
  const std::size_t at = out.size();
  // g++ 12 hands the operation the new capacity, not the size: return our own count.
  out.resize_and_overwrite(at + len, [&](char* dst, std::size_t) {
    std::size_t phase = encoding::ws_mask_copy(dst + at, head, key, 0);
    encoding::ws_mask_copy(dst + at + head.size(), body, key, phase);
    return at + len;
  });
}

WsError no_random_bytes() {
  return WsError{WsError::Kind::Other, IoKind::Other, "no random bytes for frame masks", {}};
}

// Binary frames on a plain connection are built by the program straight into the held
// stream's buffer, in one pass over each payload, and one flush writes them. Everything else
// Beast writes (text messages and control frames under the connection's write lock, its own
// answers to the peer's while reading), and that lands between whole frames.
std::expected<void, WsError> frame_viewed(PlainWs& ws, MaskKeys& keys, std::span<const WsParts> messages) {
  if (!ws.is_open()) return std::unexpected(ws_error_of(websocket::error::closed));
  std::vector<unsigned char> key(4 * messages.size());
  if (!keys.draw(key)) return std::unexpected(no_random_bytes());
  std::size_t total = 0;
  for (const WsParts& m : messages) total += m.head.size() + m.body.size() + encoding::kMaxWsFrameHeader;
  auto& held = ws.next_layer();
  held.hold();
  std::string& out = held.held_bytes();
  out.reserve(out.size() + total);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    append_client_frame(out, messages[i].head, messages[i].body, key.data() + 4 * i);
  }
  return {};
}

// One binary message whose bytes are the sender's to change: masked where they lie. Its header
// waits in the held buffer; the payload follows it in the flush without a copy.
std::expected<void, WsError> frame_owned(PlainWs& ws, MaskKeys& keys, std::string& payload) {
  if (!ws.is_open()) return std::unexpected(ws_error_of(websocket::error::closed));
  std::array<unsigned char, 4> key;
  if (!keys.draw(key)) return std::unexpected(no_random_bytes());
  encoding::ws_mask_copy(payload.data(), payload, key.data(), 0);
  char hdr[encoding::kMaxWsFrameHeader];
  auto& held = ws.next_layer();
  held.hold();
  held.held_bytes().append(hdr, encoding::ws_frame_header(hdr, encoding::WsOpcode::Binary, payload.size(), key.data()));
  return {};
}

// Writes what the held buffer gathered, then `tail`.
asio::awaitable<std::expected<void, WsError>> flush_held(PlainWs& ws, asio::const_buffer tail) {
  boost::system::error_code ec;
  auto flushing = ws.next_layer().async_flush(tail, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(flushing);
  if (ec) co_return std::unexpected(ws_error_of(ec));
  co_return std::expected<void, WsError>{};
}

}  // namespace

std::uint64_t WebSocket::control_frames() const {
  return impl_ ? impl_->control.load(std::memory_order_relaxed) : 0;
}

asio::awaitable<std::expected<WsMessage, WsError>> WebSocket::read() {
  if (!is_open()) co_return std::unexpected(not_open());
  if (auto* p = std::get_if<PlainWs>(&impl_->ws)) co_return co_await read_on(*p);
  co_return co_await read_on(std::get<TlsWs>(impl_->ws));
}

namespace {

// A message whose bytes the caller handed over: a binary one is masked in place on a plain
// connection. Text messages are small control traffic and go through Beast, which measured
// faster for the exec channel's round trips.
asio::awaitable<std::expected<void, WsError>> send_owned(WebSocket::Impl& impl, bool text, std::string data) {
  auto waiting = impl.writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  auto* p = std::get_if<PlainWs>(&impl.ws);
  if (p && !text) {
    if (auto framed = frame_owned(*p, impl.keys, data); !framed) co_return std::unexpected(framed.error());
    auto flushing = flush_held(*p, asio::buffer(data));
    co_return co_await std::move(flushing);
  }
  auto writing = impl.with([&](auto& ws) { return write_on(ws, text, std::move(data)); });
  co_return co_await std::move(writing);
}

// Binary messages viewed where they are, in order; on a plain connection they leave in one
// write.
asio::awaitable<std::expected<void, WsError>> send_viewed(WebSocket::Impl& impl, std::span<const WsParts> messages) {
  auto waiting = impl.writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  if (auto* p = std::get_if<PlainWs>(&impl.ws)) {
    if (auto framed = frame_viewed(*p, impl.keys, messages); !framed) co_return std::unexpected(framed.error());
    auto flushing = flush_held(*p, {});
    co_return co_await std::move(flushing);
  }
  auto& tls = std::get<TlsWs>(impl.ws);
  for (const WsParts& m : messages) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(m.head), asio::buffer(m.body)};
    auto writing = write_buffers_on(tls, false, parts);
    auto r = co_await std::move(writing);
    if (!r) co_return r;
  }
  co_return std::expected<void, WsError>{};
}

}  // namespace

asio::awaitable<std::expected<void, WsError>> WebSocket::send_text(std::string text) {
  if (!is_open()) co_return std::unexpected(not_open());
  co_return co_await send_owned(*impl_, true, std::move(text));
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary(std::string bytes) {
  if (!is_open()) co_return std::unexpected(not_open());
  co_return co_await send_owned(*impl_, false, std::move(bytes));
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary_parts(std::string_view head,
                                                                         std::string_view body) {
  if (!is_open()) co_return std::unexpected(not_open());
  const WsParts one{head, body};
  auto sending = send_viewed(*impl_, std::span(&one, 1));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary_batch(std::vector<WsParts> messages) {
  if (!is_open()) co_return std::unexpected(not_open());
  auto sending = send_viewed(*impl_, messages);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, WsError>> WebSocket::send_text_batch(std::vector<std::string> texts) {
  if (!is_open()) co_return std::unexpected(not_open());
  auto waiting = impl_->writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  auto* p = std::get_if<PlainWs>(&impl_->ws);
  if (!p) {
    for (std::string& t : texts) {
      auto writing = write_on(std::get<TlsWs>(impl_->ws), true, std::move(t));
      auto r = co_await std::move(writing);
      if (!r) co_return r;
    }
    co_return std::expected<void, WsError>{};
  }
  // Beast frames the text messages into the held buffer (the exec channel's round trips
  // measured faster so than with this file's framing) and one flush writes them.
  p->next_layer().hold();
  boost::system::error_code ec;
  for (std::size_t i = 0; i < texts.size() && !ec; ++i) {
    p->text(true);
    auto writing = p->async_write(asio::buffer(texts[i]), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(writing);
  }
  auto flushing = flush_held(*p, {});
  auto flushed = co_await std::move(flushing);
  if (ec) co_return std::unexpected(ws_error_of(ec));
  co_return flushed;
}

asio::awaitable<std::expected<void, WsError>> WebSocket::ping(std::string payload) {
  if (!is_open()) co_return std::unexpected(not_open());
  boost::system::error_code ec;
  websocket::ping_data data(payload.substr(0, 125));
  auto waiting = impl_->writes.lock();
  rt::Mutex::Guard guard = co_await std::move(waiting);
  if (auto* p = std::get_if<PlainWs>(&impl_->ws)) {
    co_await p->async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await std::get<TlsWs>(impl_->ws).async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(ws_error_of(ec));
  co_return std::expected<void, WsError>{};
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason,
                                       std::chrono::milliseconds limit) {
  if (!is_open()) co_return;
  websocket::close_reason cr(static_cast<websocket::close_code>(code), reason.substr(0, 123));
  boost::system::error_code ec;
  // With a control callback set, a read that starts with the peer's Close already buffered
  // yields once while holding the read block, before it marks the Close as seen; the close
  // operation then waits for that block while holding the write block the read needs next,
  // and neither ever completes (nothing is left on the socket for the watchdog to cut).
  // Control frames during the closing handshake count for nothing, so the callback goes.
  impl_->with([](auto& ws) {
    ws.control_callback();
    return 0;
  });
  {
    // Beast sends our Close, drops what arrives until the peer's Close, then shuts the socket;
    // a peer that never answers is cut off by the watchdog.
    AbortWatch watch(co_await asio::this_coro::executor, *this, limit);
    // A send stuck on a peer that reads nothing ends when the watchdog cuts the socket.
    auto waiting = impl_->writes.lock();
    rt::Mutex::Guard guard = co_await std::move(waiting);
    if (auto* p = std::get_if<PlainWs>(&impl_->ws)) {
      auto closing = p->async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(closing);
    } else {
      auto closing = std::get<TlsWs>(impl_->ws).async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(closing);
    }
  }
  abort();
}

std::optional<WsClose> WebSocket::close_reason() const {
  if (!impl_ || !impl_->open()) return std::nullopt;
  const websocket::close_reason* r = nullptr;
  if (auto* p = std::get_if<PlainWs>(&impl_->ws)) {
    r = &p->reason();
  } else {
    r = &std::get<TlsWs>(impl_->ws).reason();
  }
  if (r->code == websocket::close_code::none) return std::nullopt;
  return WsClose{static_cast<std::uint16_t>(r->code), std::string(r->reason.c_str())};
}

void WebSocket::abort() {
  if (!is_open()) return;
  impl_->with([](auto& ws) {
    beast::get_lowest_layer(ws).close();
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
  // Client frames are masked through this buffer, and a message longer than it goes out as
  // several frames; the 4 KiB default costs one socket write per 4 KiB of every message. This
  // size sends a whole file-channel data frame (1 MiB of content behind its header) as one
  // frame in one write, so the far side reads it into one buffer.
  ws.write_buffer_bytes(1024 * 1024 + 64 * 1024);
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
    auto& ws = impl->ws.emplace<PlainWs>(net::BatchingStream(beast::tcp_stream(std::move(socket))));
    res = co_await handshake(ws, t, headers);
  } else {
    auto& ws = impl->ws.emplace<TlsWs>(beast::tcp_stream(std::move(socket)), net::tls_client_context());
    auto& tls = ws.next_layer();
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
    res = co_await handshake(ws, t, headers);
  }
  if (!res) co_return std::unexpected(res.error());
  std::atomic<std::uint64_t>* control = &impl->control;
  impl->with([control](auto& ws) {
    ws.control_callback([control](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) control->fetch_add(1, std::memory_order_relaxed);
    });
  });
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
