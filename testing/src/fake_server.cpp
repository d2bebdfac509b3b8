// The fake server: one io_context thread, one coroutine per connection; HTTP/1.1 with
// keep-alive, and WebSocket upgrades handed to the test as FakeWsPeer.

#include "fake_server.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>

#include "loop_thread.h"

namespace testing_support {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name);
  return n;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::raw_bytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

Reply Reply::never() {
  Reply r;
  r.hang = true;
  return r;
}

struct FakeWsPeer::Impl {
  LoopThread* loop = nullptr;
  RecordedRequest handshake;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::deque<Message> inbox;  // guarded by loop->m
  std::deque<std::pair<bool, std::string>> outbox;  // io thread only
  std::optional<std::pair<std::uint16_t, std::string>> close_request;
  std::size_t pings = 0;  // control pings to send, io thread only
  std::atomic<std::size_t> pongs{0};  // control pongs the client answered with
  bool writing = false;
};

struct FakeServer::State {
  LoopThread loop;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once;
  std::map<std::pair<std::string, std::string>, Reply> standing;
  std::map<std::string, std::string> floods;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::deque<std::shared_ptr<FakeWsPeer::Impl>> accepted;
  std::vector<std::weak_ptr<FakeWsPeer::Impl>> peers;

  std::optional<Reply> answer_for(const RecordedRequest& r) {
    std::lock_guard lock(loop.m);
    auto key = std::make_pair(r.method, r.path());
    if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = standing.find(key); it != standing.end()) return it->second;
    if (handler) return handler(r);
    return std::nullopt;
  }
};

namespace {

using State = FakeServer::State;
using Impl = FakeWsPeer::Impl;

asio::awaitable<void> ws_writer(std::shared_ptr<Impl> p) {
  p->writing = true;
  boost::system::error_code ec;
  while (p->ws && (!p->outbox.empty() || p->close_request || p->pings > 0)) {
    if (p->pings > 0) {
      --p->pings;
      co_await p->ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    } else if (!p->outbox.empty()) {
      auto [text, data] = std::move(p->outbox.front());
      p->outbox.pop_front();
      p->ws->text(text);
      co_await p->ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto [code, reason] = *p->close_request;
      p->close_request.reset();
      co_await p->ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  p->writing = false;
}

void kick_writer(const std::shared_ptr<Impl>& p) {
  if (!p->writing) asio::co_spawn(p->ws->get_executor(), ws_writer(p), asio::detached);
}

asio::awaitable<void> ws_reader(std::shared_ptr<Impl> p) {
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    // Pieces of up to 1 MiB: Beast's whole-message read takes 1.5 KB per socket read.
    do {
      co_await p->ws->async_read_some(buf, 1 << 20, asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec && !p->ws->is_message_done());
    FakeWsPeer::Message m;
    if (ec) {
      m.kind = FakeWsPeer::Message::Closed;
      m.close_code = static_cast<std::uint16_t>(p->ws->reason().code);
      m.data = std::string(p->ws->reason().reason.c_str());
    } else {
      m.kind = p->ws->got_text() ? FakeWsPeer::Message::Text : FakeWsPeer::Message::Binary;
      m.data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
    }
    {
      std::lock_guard lock(p->loop->m);
      p->inbox.push_back(std::move(m));
      p->loop->cv.notify_all();
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> ws_flood(std::shared_ptr<Impl> p, std::string text) {
  asio::steady_timer pace(p->ws->get_executor());
  for (;;) {
    boost::system::error_code ec;
    p->ws->text(true);
    co_await p->ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A short pause between messages keeps the flood from starving the loop.
    pace.expires_after(std::chrono::milliseconds(5));
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket socket) {
  struct Closed {
    State* st;
    ~Closed() { st->loop.bump_closed(); }
  } closed{st.get()};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    RecordedRequest rec = record(req);
    {
      std::lock_guard lock(st->loop.m);
      st->requests.push_back(rec);
      st->loop.cv.notify_all();
    }
    std::optional<Reply> reply = st->answer_for(rec);

    if (websocket::is_upgrade(req) && !reply) {
      auto p = std::make_shared<Impl>();
      p->loop = &st->loop;
      p->handshake = rec;
      p->ws.emplace(std::move(stream));
      p->ws->control_callback([raw = p.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) raw->pongs.fetch_add(1);
      });
      co_await p->ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::optional<std::string> flood;
      {
        std::lock_guard lock(st->loop.m);
        if (auto it = st->floods.find(rec.path()); it != st->floods.end()) flood = it->second;
        st->peers.push_back(p);
        st->accepted.push_back(p);
        st->loop.cv.notify_all();
      }
      if (flood) {
        co_await ws_flood(p, *flood);
      } else {
        co_await ws_reader(p);
      }
      co_return;
    }

    if (!reply) reply = Reply::json(404, R"({"code":"NOT_FOUND"})");
    if (reply->hang) {
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(24));
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (reply->raw) {
      co_await asio::async_write(stream, asio::buffer(*reply->raw), asio::redirect_error(asio::use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (!reply->interim.empty()) {
      co_await asio::async_write(stream, asio::buffer(reply->interim), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply->status), req.version()};
    for (const auto& [k, v] : reply->headers) res.insert(k, v);
    res.body() = reply->body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await st->loop.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(st->loop.m);
      ++st->loop.accepted;
    }
    asio::co_spawn(*st->loop.io, serve_accepted(st, serve, std::move(s)), asio::detached);
  }
}

}  // namespace

FakeServer::FakeServer() : FakeServer(std::nullopt) {}

FakeServer::FakeServer(std::optional<ServerCert> tls) : st_(std::make_shared<State>()) {
  if (tls) st_->loop.tls = std::make_unique<TlsTerminator>(*tls);
  asio::co_spawn(*st_->loop.io, accept_loop(st_), asio::detached);
  st_->loop.start();
}

FakeServer::~FakeServer() {
  st_->loop.io->stop();
  if (st_->loop.thread.joinable()) st_->loop.thread.join();
  // WebSocket streams held by tests must go before their io_context.
  for (auto& w : st_->peers) {
    if (auto p = w.lock()) p->ws.reset();
  }
  st_->loop.stop();
}

std::uint16_t FakeServer::port() const { return st_->loop.port(); }
std::string FakeServer::base_url() const {
  return (st_->loop.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}
std::string FakeServer::ws_url(std::string_view path) const {
  return (st_->loop.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) + std::string(path);
}

std::size_t FakeServer::open_connections() const {
  std::lock_guard lock(st_->loop.m);
  return st_->loop.accepted - st_->loop.closed;
}

void FakeServer::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(st_->loop.m);
  st_->standing[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeServer::push(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(st_->loop.m);
  st_->once[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeServer::handle(Handler handler) {
  std::lock_guard lock(st_->loop.m);
  st_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(st_->loop.m);
  return st_->requests;
}

bool FakeServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return st_->loop.wait(limit, [&] { return st_->requests.size() >= n; });
}

std::size_t FakeServer::connections() const {
  std::lock_guard lock(st_->loop.m);
  return st_->loop.accepted;
}

void FakeServer::flood(std::string path, std::string text) {
  std::lock_guard lock(st_->loop.m);
  st_->floods[std::move(path)] = std::move(text);
}

std::shared_ptr<FakeWsPeer> FakeServer::next_ws(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->loop.m);
  if (!st_->loop.cv.wait_for(lock, limit, [&] { return !st_->accepted.empty(); })) return nullptr;
  auto p = st_->accepted.front();
  st_->accepted.pop_front();
  return std::make_shared<FakeWsPeer>(p);
}

const RecordedRequest& FakeWsPeer::handshake() const { return impl_->handshake; }

std::optional<FakeWsPeer::Message> FakeWsPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->loop->m);
  if (!impl_->loop->cv.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  if (impl_->inbox.front().kind == Message::Closed) return impl_->inbox.front();  // a close stays visible
  Message m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

void FakeWsPeer::send_text(std::string text) {
  auto p = impl_;
  asio::post(*p->loop->io, [p, text = std::move(text)]() mutable {
    if (!p->ws) return;
    p->outbox.emplace_back(true, std::move(text));
    kick_writer(p);
  });
}

void FakeWsPeer::send_binary(std::string bytes) {
  auto p = impl_;
  asio::post(*p->loop->io, [p, bytes = std::move(bytes)]() mutable {
    if (!p->ws) return;
    p->outbox.emplace_back(false, std::move(bytes));
    kick_writer(p);
  });
}

void FakeWsPeer::ping() {
  auto p = impl_;
  asio::post(*p->loop->io, [p]() mutable {
    if (!p->ws) return;
    ++p->pings;
    kick_writer(p);
  });
}

std::size_t FakeWsPeer::pongs() const { return impl_->pongs.load(); }

void FakeWsPeer::close(std::uint16_t code, std::string reason) {
  auto p = impl_;
  asio::post(*p->loop->io, [p, code, reason = std::move(reason)]() mutable {
    if (!p->ws) return;
    p->close_request = std::make_pair(code, std::move(reason));
    kick_writer(p);
  });
}

}  // namespace testing_support
