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

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "encoding/ws_frame.h"
#include "loop_thread.h"
#include "rt/string_read_buffer.h"
#include "ws_server_frames.h"
#include "ws_socket.h"

namespace testing_support {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Lengths are compared first, so the loop can index both strings by the same counter. The casts
// matter: std::tolower is undefined for a negative char, which a byte above 127 may be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Repeated header fields stay separate entries, which is what lets header_count() tell one from
// several.
RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

}  // namespace

// Gives the first match; nullopt means the header was absent, which differs from a header with an
// empty value.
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

// The key for scripted replies and floods. "/a?x=1" gives "/a"; without a "?" find() returns npos
// and substr() keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// serve() writes these bytes as they are and then shuts the connection down, so status, headers
// and body play no part.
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

// The gate is waited on before serve() looks at what kind of reply this is, so any reply can be
// held, one from raw_bytes() included.
Reply Reply::held(std::shared_ptr<ReplyGate> gate, Reply reply) {
  reply.gate = std::move(gate);
  return reply;
}

// Shared by the test's thread and the io thread, with m guarding the fields.
struct ReplyGate::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool opened = false;
  // Requests that reached the gate so far. It is never lowered, so requests already let go still
  // count.
  std::size_t held = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;  // cancelled on the io thread to let go
};

ReplyGate::ReplyGate() : st_(std::make_shared<State>()) {}

// False means that fewer than n requests had reached the gate when the limit ran out.
bool ReplyGate::wait_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->m);
  return st_->cv.wait_for(lock, limit, [&] { return st_->held >= n; });
}

// The timers are in use on the io thread, so they are cancelled there by post() and not from the
// caller's thread. Each posted function owns its timer until it has run. The gate stays open:
// later requests pass without waiting, and a second open() finds nothing to cancel.
void ReplyGate::open() {
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  {
    std::lock_guard lock(st_->m);
    st_->opened = true;
    waiting.swap(st_->waiting);
  }
  for (auto& t : waiting) asio::post(t->get_executor(), [t] { t->cancel(); });
}

// After the opening handshake the connection's frames are read and written here, not through
// Beast: the client's payloads are unmasked many bytes at a time in the one copy into each
// message's own string, which keeps this end from slowing the transfers benchmarks time.
struct FakeWsPeer::Impl {
  // Points into the server's State, so it may be used only while that State lives.
  LoopThread* loop = nullptr;
  RecordedRequest handshake;
  // Engaged before the peer is handed out and emptied by ~FakeServer, hence the check at the start
  // of each posted send.
  std::optional<beast::tcp_stream> ws;
  std::deque<Message> inbox;  // guarded by loop->m
  std::vector<std::string> spare;  // recycled message buffers, guarded by loop->m
  // The rest is the io thread's only.
  std::deque<std::pair<encoding::WsOpcode, std::string>> outbox;  // frames to write
  // Code and reason of the Close to send. The writer gets to it only when no ping or data frame is
  // left.
  std::optional<std::pair<std::uint16_t, std::string>> close_request;
  std::size_t pings = 0;  // control pings to send
  std::atomic<std::size_t> pongs{0};  // control pongs the client answered with
  // Keeps writes to the socket from overlapping: kick_writer() starts no second writer while it is
  // set.
  bool writing = false;
  bool close_sent = false;
  bool close_seen = false;  // the client's Close arrived
  std::uint64_t read_rate = 0;  // bytes per second; 0: unpaced
  std::atomic<bool> reads_held{false};  // set by the test's thread
};

// Tests script these fields from their own threads while coroutines read them on the io thread, so
// loop.m guards what changes once the loop runs.
struct FakeServer::State {
  LoopThread loop;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once;
  std::map<std::pair<std::string, std::string>, Reply> standing;
  std::map<std::string, std::string> floods;
  std::uint64_t ws_read_rate = 0;
  std::chrono::milliseconds close_idle{0};
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::deque<std::shared_ptr<FakeWsPeer::Impl>> accepted;
  // Weak, so that this list keeps no peer alive; the destructor uses it to find streams that tests
  // still hold.
  std::vector<std::weak_ptr<FakeWsPeer::Impl>> peers;
  bool hand_over = false;
  std::deque<std::unique_ptr<WsSocket>> handed;

  // One-time replies come first, then the standing one, then the handler. With two 500s pushed and
  // a standing 200, three requests get 500, 500 and 200. On nullopt serve() accepts a WebSocket
  // upgrade or answers 404.
  std::optional<Reply> answer_for(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard lock(loop.m);
      auto key = std::make_pair(r.method, r.path());
      if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
      }
      // Returned as a copy, so the same reply is there for the next request.
      if (auto it = standing.find(key); it != standing.end()) return it->second;
      h = handler;
    }
    // Called unlocked: a handler may look at the server (its requests, its counts).
    if (h) return h(r);
    return std::nullopt;
  }
};

namespace {

using State = FakeServer::State;
using Impl = FakeWsPeer::Impl;

// The end of the closing handshake, once both Close frames have passed: the server drops the
// connection.
void drop_after_close(Impl& p) {
  // Called by the writer after its Close and by the reader after the client's. Whichever comes
  // first returns here, as the other flag is not yet set.
  if (!p.ws || !p.close_sent || !p.close_seen) return;
  boost::system::error_code ec;
  p.ws->socket().shutdown(tcp::socket::shutdown_both, ec);
  p.ws->close();
}

// Sends pings first, then data, then the Close, and looks again after each write, so work queued
// during a write is picked up. Between the last look and clearing `writing` nothing suspends, so
// no frame can slip in unseen on the one io thread.
asio::awaitable<void> ws_writer(std::shared_ptr<Impl> p) {
  p->writing = true;
  boost::system::error_code ec;
  while (p->ws && !p->close_sent && (!p->outbox.empty() || p->close_request || p->pings > 0)) {
    if (p->pings > 0) {
      --p->pings;
      co_await write_server_frame(*p->ws, encoding::WsOpcode::Ping, {}, ec);
    } else if (!p->outbox.empty()) {
      // Every frame queued by now leaves in one socket write, as a busy server's would.
      std::vector<std::pair<encoding::WsOpcode, std::string>> frames;
      // At most 64 frames go into one write, so that pings get their turn: 100 queued frames leave
      // as 64 and then 36.
      while (!p->outbox.empty() && frames.size() < 64) {
        frames.push_back(std::move(p->outbox.front()));
        p->outbox.pop_front();
      }
      co_await write_server_frames(*p->ws, frames, ec);
    } else {
      // Code and reason are copied out before the reset destroys them. close_sent is set before
      // the write suspends, so a client's Close arriving meanwhile does not make the reader ask
      // for a second one.
      auto [code, reason] = *p->close_request;
      p->close_request.reset();
      p->close_sent = true;
      co_await write_server_frame(*p->ws, encoding::WsOpcode::Close, encoding::ws_close_payload(code, reason), ec);
      drop_after_close(*p);
    }
    if (ec) break;
  }
  p->writing = false;
}

// Call it on the io thread with ws engaged, after the work is queued. A writer already running
// finds the work itself.
void kick_writer(const std::shared_ptr<Impl>& p) {
  if (!p->writing) asio::co_spawn(p->ws->get_executor(), ws_writer(p), asio::detached);
}

// The condition variable is shared with waits for requests and for new connections, so all waiters
// are woken and each checks its own condition.
void deliver(Impl& p, FakeWsPeer::Message m) {
  std::lock_guard lock(p.loop->m);
  p.inbox.push_back(std::move(m));
  p.loop->cv.notify_all();
}

// A recycled buffer for the next message, emptied; a new one when none was given back.
std::string spare_buffer(Impl& p) {
  std::lock_guard lock(p.loop->m);
  if (p.spare.empty()) return {};
  std::string b = std::move(p.spare.back());
  p.spare.pop_back();
  b.clear();
  return b;
}

// Joins fragments into whole messages for the inbox. However the loop ends, by a Close, a failed
// read or a frame over the limits, one Closed message follows the last data, so a waiting test
// always learns of the end.
asio::awaitable<void> ws_reader(std::shared_ptr<Impl> p) {
  // Larger messages end the connection, as a server's limit would.
  constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 30;
  FrameReader in(*p->ws);
  FakeWsPeer::Message m;
  m.kind = FakeWsPeer::Message::Binary;
  FakeWsPeer::Message closed;
  closed.kind = FakeWsPeer::Message::Closed;
  asio::steady_timer pace(p->ws->get_executor());
  const auto paced_from = std::chrono::steady_clock::now();
  std::uint64_t paced_bytes = 0;
  for (;;) {
    // The test's thread only sets an atomic, which cannot wake this coroutine, so it is polled
    // every 2 ms. A hold takes effect between frames; one already being read is finished.
    while (p->reads_held.load()) {
      boost::system::error_code ignored;
      pace.expires_after(std::chrono::milliseconds(2));
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // At 1,000,000 bytes per second, 500,000 bytes so far make the next read due 0.5 s after the
    // start. Time counts from the start of the connection, so after an idle spell the reader may
    // catch up faster than the rate.
    if (p->read_rate > 0) {
      // Nothing more is read before the bytes so far are due at the set rate.
      const auto due = paced_from + std::chrono::microseconds(paced_bytes * 1'000'000 / p->read_rate);
      if (due > std::chrono::steady_clock::now()) {
        boost::system::error_code ignored;
        pace.expires_at(due);
        co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    auto header = co_await read_frame_header(in);
    if (!header) break;
    // Counted before the payload is read, so this frame comes in at once and its cost delays the
    // next one.
    paced_bytes += header->len;
    const FrameHeader& h = *header;
    const bool control = h.control();
    // WebSocket control frames carry at most 125 bytes and are never fragmented. The total over
    // all fragments is checked before the buffer grows, so an announced length over the limit
    // reserves no memory.
    if ((control && (h.len > 125 || !h.fin)) || m.data.size() + h.len > kMaxMessage) break;
    // The payload lands where the message keeps it (a recycled buffer where the consumer gave
    // one back) and is unmasked there.
    const std::size_t len = static_cast<std::size_t>(h.len);
    std::string control_payload;
    if (!control && m.data.empty()) m.data = spare_buffer(*p);
    // Control frames may arrive between the fragments of a message; a string of their own keeps
    // their bytes out of it.
    std::string& into = control ? control_payload : m.data;
    const std::size_t at = into.size();
    rt::resize_for_read(into, at + len);
    if (!co_await in.read_exact(into.data() + at, len, h.key.data())) break;
    if (h.opcode == encoding::WsOpcode::Ping) {
      // A Pong must echo the Ping's payload. It goes to the front of the outbox, ahead of data
      // still waiting.
      p->outbox.emplace_front(encoding::WsOpcode::Pong, std::move(control_payload));
      kick_writer(p);
      continue;
    }
    if (h.opcode == encoding::WsOpcode::Pong) {
      p->pongs.fetch_add(1);
      continue;
    }
    if (h.opcode == encoding::WsOpcode::Close) {
      // The first two bytes are the code, high byte first: 0x03 0xE8 is 3 * 256 + 232 = 1000. A
      // shorter payload has no code, and the message keeps its default.
      if (control_payload.size() >= 2) {
        closed.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_payload[0]) << 8) |
                                                       static_cast<unsigned char>(control_payload[1]));
        closed.data = control_payload.substr(2);
      }
      p->close_seen = true;
      // Echoes the client's code, unless a Close of this side is already sent or asked for; that
      // one then completes the handshake.
      if (!p->close_sent && !p->close_request) p->close_request = std::make_pair(closed.close_code, std::string());
      kick_writer(p);
      drop_after_close(*p);
      break;
    }
    // A continuation frame matches neither line, so the message keeps the kind its first frame
    // set.
    if (h.opcode == encoding::WsOpcode::Text) m.kind = FakeWsPeer::Message::Text;
    if (h.opcode == encoding::WsOpcode::Binary) m.kind = FakeWsPeer::Message::Binary;
    if (!h.fin) continue;
    deliver(*p, std::move(m));
    // A moved-from string has no certain content. Starting afresh keeps old bytes out of the next
    // message and lets it take a recycled buffer.
    m = FakeWsPeer::Message();
    m.kind = FakeWsPeer::Message::Binary;
  }
  deliver(*p, std::move(closed));
}

// Runs in place of the reader: nothing the client sends is read, and only a failed write ends it.
asio::awaitable<void> ws_flood(std::shared_ptr<Impl> p, std::string text) {
  asio::steady_timer pace(p->ws->get_executor());
  for (;;) {
    boost::system::error_code ec;
    co_await write_server_frame(*p->ws, encoding::WsOpcode::Text, text, ec);
    if (ec) co_return;
    // A short pause between messages keeps the flood from starving the loop.
    pace.expires_after(std::chrono::milliseconds(5));
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket socket) {
  // Counts the connection's end on every way out of the coroutine, which open_connections() relies
  // on.
  struct Closed {
    State* st;
    bool handed = false;  // the connection lives on, and its new owner counts its end
    ~Closed() {
      if (!handed) st->loop.bump_closed();
    }
  } closed{st.get()};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  buf.reserve(64 * 1024);  // bodies are read in large pieces, not 512 bytes at a time
  bool answered = false;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    std::chrono::milliseconds idle{0};
    {
      std::lock_guard lock(st->loop.m);
      idle = st->close_idle;
    }
    // The idle limit applies only between requests on a kept-alive connection; the first request
    // may take as long as it likes. The setting is read anew each round.
    if (answered && idle.count() > 0) {
      stream.expires_after(idle);
    } else {
      stream.expires_never();
    }
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    // Without this the idle deadline would go on running and could cut off the reply.
    stream.expires_never();
    // Recorded before an answer is chosen, so a handler finds its own request in requests(), and
    // wait_requests() returns even if the reply is held or never comes.
    RecordedRequest rec = record(req);
    {
      std::lock_guard lock(st->loop.m);
      st->requests.push_back(rec);
      st->loop.cv.notify_all();
    }
    std::optional<Reply> reply = st->answer_for(rec);

    // A scripted reply wins over the upgrade, so a test can refuse a WebSocket with a plain HTTP
    // status.
    if (websocket::is_upgrade(req) && !reply) {
      bool hand_over = false;
      std::uint64_t read_rate = 0;
      {
        std::lock_guard lock(st->loop.m);
        hand_over = st->hand_over && !st->floods.contains(rec.path());
        read_rate = st->ws_read_rate;
      }
      if (hand_over) {
        websocket::stream<beast::tcp_stream> upgrade(std::move(stream));
        co_await upgrade.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The socket's own descriptor is the io_context's: its new owner gets a duplicate.
        const int fd = ::dup(upgrade.next_layer().socket().native_handle());
        if (fd < 0) co_return;
        // Frames the client sent right behind its upgrade request may already be in buf; the new
        // owner could not read them from the socket again.
        std::string early(static_cast<const char*>(buf.data().data()), buf.size());
        WsSocket::Options options;
        options.read_rate = read_rate;
        // The test may keep the socket longer than the server, so the callback holds State weakly
        // and does nothing once it is gone.
        options.on_closed = [weak = std::weak_ptr<State>(st)] {
          if (auto s = weak.lock()) s->loop.bump_closed();
        };
        auto socket = std::make_unique<WsSocket>(fd, std::move(early), rec, std::move(options));
        // Set only now, so that a failed handshake or dup() is still counted as closed by the
        // guard.
        closed.handed = true;
        std::lock_guard lock(st->loop.m);
        st->handed.push_back(std::move(socket));
        st->loop.cv.notify_all();
        co_return;
      }
      auto p = std::make_shared<Impl>();
      p->loop = &st->loop;
      p->handshake = rec;
      {
        // Beast answers the upgrade; the frames after it are ours.
        websocket::stream<beast::tcp_stream> upgrade(std::move(stream));
        co_await upgrade.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        p->ws.emplace(std::move(upgrade.next_layer()));
      }
      {
        std::lock_guard lock(st->loop.m);
        p->read_rate = st->ws_read_rate;
      }
      // With a large kernel buffer the client could send far ahead of the paced reader; a small
      // one makes it feel the pace.
      if (p->read_rate > 0) {
        boost::system::error_code ignored;
        p->ws->socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
      }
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
    if (reply->gate) {
      // The timer is registered and awaited without a suspension between, on the one io thread
      // that also runs the gate's cancel: an open() in between still reaches the wait.
      auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(), std::chrono::hours(24));
      bool wait = false;
      {
        auto& g = *reply->gate->state();
        std::lock_guard lock(g.m);
        // Counted even when the gate is already open, so wait_held() sees each request that
        // reached it.
        ++g.held;
        g.cv.notify_all();
        if (!g.opened) {
          g.waiting.push_back(timer);
          wait = true;
        }
      }
      if (wait) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The cancel that releases the reply reports operation_aborted; that is the normal way out
      // and no fault of the connection.
      ec.clear();
    }
    // The connection stays open without a byte sent. Nothing is read meanwhile, so it counts as
    // open even after the client has left.
    if (reply->hang) {
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(24));
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // The shutdown marks the end of the reply, as the bytes need not state a length.
    if (reply->raw) {
      co_await asio::async_write(stream, asio::buffer(*reply->raw), asio::redirect_error(asio::use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    // No Content-Length is sent, so the client must read until the connection closes, which
    // happens here only once a write fails.
    if (!reply->endless.empty()) {
      std::string head = "HTTP/1.1 " + std::to_string(reply->status) + " X\r\nConnection: close\r\n";
      for (const auto& [k, v] : reply->headers) head += k + ": " + v + "\r\n";
      head += "\r\n" + reply->body;
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      // Repeated up to at least 64 KiB to keep writes few: a 10-byte text is repeated 6,554 times,
      // giving 65,540 bytes. An empty text would loop forever, which the check above rules out.
      std::string block;
      while (block.size() < 64 * 1024) block += reply->endless;
      while (!ec) {
        co_await asio::async_write(stream, asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return;
    }
    // Sent as it is ahead of the real response, so it must already be in wire form.
    if (!reply->interim.empty()) {
      co_await asio::async_write(stream, asio::buffer(reply->interim), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply->status), req.version()};
    // insert() adds without replacing, so a reply can carry the same header several times.
    for (const auto& [k, v] : reply->headers) res.insert(k, v);
    res.body() = reply->body;
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
    answered = true;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await st->loop.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(st->loop.m);
      // Counted before its coroutine starts, so the closed count cannot overtake this one.
      ++st->loop.accepted;
    }
    asio::co_spawn(*st->loop.io, serve_accepted(st, serve, std::move(s)), asio::detached);
  }
}

}  // namespace

FakeServer::FakeServer() : FakeServer(std::nullopt) {}

// The TLS setup and the accept loop are in place before the loop's thread starts, so that thread
// never sees them half made.
FakeServer::FakeServer(std::optional<ServerCert> tls) : st_(std::make_shared<State>()) {
  if (tls) st_->loop.tls = std::make_unique<TlsTerminator>(*tls);
  asio::co_spawn(*st_->loop.io, accept_loop(st_), asio::detached);
  st_->loop.start();
}

FakeServer::~FakeServer() {
  // The order matters: once the thread is joined no coroutine runs, so the peers' streams can be
  // reset here without a lock.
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

// Replaces an earlier standing reply for the same method and path; replies queued by push() still
// go first.
void FakeServer::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(st_->loop.m);
  st_->standing[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeServer::push(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(st_->loop.m);
  st_->once[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeServer::close_idle_after(std::chrono::milliseconds idle) {
  std::lock_guard lock(st_->loop.m);
  st_->close_idle = idle;
}

// The handler runs on the io thread, so one that blocks stalls every connection of this server.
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

// Looked up when a WebSocket is accepted, so connections already open are not affected.
void FakeServer::flood(std::string path, std::string text) {
  std::lock_guard lock(st_->loop.m);
  st_->floods[std::move(path)] = std::move(text);
}

// Each connection takes the rate as it is accepted; a later change reaches only new ones, and 0
// means unpaced.
void FakeServer::pace_ws_reads(std::uint64_t bytes_per_second) {
  std::lock_guard lock(st_->loop.m);
  st_->ws_read_rate = bytes_per_second;
}

std::shared_ptr<FakeWsPeer> FakeServer::next_ws(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->loop.m);
  if (!st_->loop.cv.wait_for(lock, limit, [&] { return !st_->accepted.empty(); })) return nullptr;
  auto p = st_->accepted.front();
  st_->accepted.pop_front();
  return std::make_shared<FakeWsPeer>(p);
}

// Stays on from here: new WebSockets then come from next_ws_socket() and not next_ws(), except
// those on flooded paths.
void FakeServer::hand_over_websockets() {
  std::lock_guard lock(st_->loop.m);
  st_->hand_over = true;
}

// Ownership passes to the caller; nullptr means none arrived within the limit.
std::unique_ptr<WsSocket> FakeServer::next_ws_socket(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->loop.m);
  if (!st_->loop.cv.wait_for(lock, limit, [&] { return !st_->handed.empty(); })) return nullptr;
  auto s = std::move(st_->handed.front());
  st_->handed.pop_front();
  return s;
}

const RecordedRequest& FakeWsPeer::handshake() const { return impl_->handshake; }

// nullopt is a timeout, not the end. After the end each call returns the same Closed message at
// once.
std::optional<FakeWsPeer::Message> FakeWsPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->loop->m);
  if (!impl_->loop->cv.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  if (impl_->inbox.front().kind == Message::Closed) return impl_->inbox.front();  // a close stays visible
  Message m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

// Gives a message's buffer back so that ws_reader() can reuse its memory. Beyond 8 spares the
// buffer is simply freed.
void FakeWsPeer::recycle(std::string buffer) {
  constexpr std::size_t kSpares = 8;
  std::lock_guard lock(impl_->loop->m);
  if (impl_->spare.size() < kSpares) impl_->spare.push_back(std::move(buffer));
}

// Returns before anything is written. The outbox has no lock and belongs to the io thread, so the
// frame is queued there; sends from one thread keep their order.
void FakeWsPeer::send_text(std::string text) {
  auto p = impl_;
  asio::post(*p->loop->io, [p, text = std::move(text)]() mutable {
    if (!p->ws) return;
    p->outbox.emplace_back(encoding::WsOpcode::Text, std::move(text));
    kick_writer(p);
  });
}

void FakeWsPeer::send_binary(std::string bytes) {
  auto p = impl_;
  asio::post(*p->loop->io, [p, bytes = std::move(bytes)]() mutable {
    if (!p->ws) return;
    p->outbox.emplace_back(encoding::WsOpcode::Binary, std::move(bytes));
    kick_writer(p);
  });
}

// Only a count is kept, and the writer serves it before the outbox, so a ping overtakes queued
// data.
void FakeWsPeer::ping() {
  auto p = impl_;
  asio::post(*p->loop->io, [p]() mutable {
    if (!p->ws) return;
    ++p->pings;
    kick_writer(p);
  });
}

std::size_t FakeWsPeer::pongs() const { return impl_->pongs.load(); }

void FakeWsPeer::hold_reads(bool held) { impl_->reads_held.store(held); }

// Frames already queued go out first. A second call before the Close has left replaces its code
// and reason; once it is sent, the writer sends nothing more.
void FakeWsPeer::close(std::uint16_t code, std::string reason) {
  auto p = impl_;
  asio::post(*p->loop->io, [p, code, reason = std::move(reason)]() mutable {
    if (!p->ws) return;
    p->close_request = std::make_pair(code, std::move(reason));
    kick_writer(p);
  });
}

}  // namespace testing_support
