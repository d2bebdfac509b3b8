// The fake proxies: one io_context thread each, one coroutine per accepted connection.

#include "fake_proxy.h"

#include "loop_thread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

namespace {

using namespace asio::experimental::awaitable_operators;

// Two loopback proxies, one for HTTP CONNECT and one for SOCKS5, answer clients as their Options
// say and can then tunnel to a real target. A constructor queues accept_loop and starts the
// proxy's thread; each accepted socket gets its own coroutine, which records what the client sent,
// replies, and on success hands the socket to relay. There two pumps copy bytes, one per
// direction. Object and coroutines share State through a shared_ptr, and its records are guarded
// by loop.m because tests read them from another thread.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Only the sending side is closed, so the peer sees the end of data while the opposite pump can
  // still deliver its answer.
  boost::system::error_code ignore;
  to.shutdown(tcp::socket::shutdown_send, ignore);
}

asio::awaitable<void> relay(tcp::socket client, std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  tcp::socket upstream(ex);
  co_await asio::async_connect(upstream, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // && waits for both pumps. They take the sockets by reference, which holds because both sockets
  // live in this coroutine's frame until then. Errors are not thrown, so one direction ending does
  // not cancel the other.
  co_await (pump(client, upstream) && pump(upstream, client));
}

template <class State, class Serve>
asio::awaitable<void> accept_loop(std::shared_ptr<State> st, Serve serve) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await st->loop.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An accept error, such as a closed acceptor, ends the loop for good.
    if (ec) co_return;
    {
      std::lock_guard lock(st->loop.m);
      ++st->loop.accepted;
      st->loop.cv.notify_all();
    }
    asio::co_spawn(*st->loop.io, serve_accepted(st, serve, std::move(s)), asio::detached);
  }
}

}  // namespace

// ---- HTTP CONNECT ----

struct FakeConnectProxy::State {
  Options options;
  LoopThread loop;
  // One entry per request head received in full, guarded by loop.m.
  std::vector<std::string> heads;
};

namespace {

asio::awaitable<void> serve_connect(std::shared_ptr<FakeConnectProxy::State> st, tcp::socket s) {
  // The destructor counts the connection as closed on whichever co_return the coroutine leaves by.
  struct Closed {
    FakeConnectProxy::State* st;
    ~Closed() { st->loop.bump_closed(); }
  } closed{st.get()};
  std::string head;
  char c;
  boost::system::error_code ec;
  // Reading one byte at a time stops exactly after the blank line, so anything the client sent
  // early stays in the socket for the tunnel. The size test keeps size() - 4 from wrapping below
  // zero.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    head += c;
  }
  {
    std::lock_guard lock(st->loop.m);
    st->heads.push_back(head);
    st->loop.cv.notify_all();
  }
  if (st->options.hang) {
    // Waits without replying until the client closes or sends one more byte.
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await asio::async_write(s, asio::buffer(st->options.reply), asio::redirect_error(asio::use_awaitable, ec));
  const std::string& r = st->options.reply;
  // In "HTTP/1.1 200 OK" the space is at 8, so code_at is 9 and the '2' there opens the tunnel. A
  // '+' before the code is skipped, and a reply without a space counts as a refusal.
  std::size_t code_at = r.find(' ') == std::string::npos ? r.size() : r.find(' ') + 1;
  if (code_at < r.size() && r[code_at] == '+') ++code_at;
  bool ok = code_at < r.size() && r[code_at] == '2';
  if (ec || !ok || st->options.close_after_reply) co_return;

  std::string host;
  std::uint16_t port = 0;
  if (st->options.tunnel_to) {
    host = st->options.tunnel_to->host;
    port = st->options.tunnel_to->port;
  } else {
    // "CONNECT host:port HTTP/1.1"
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string auth = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:443" splits into "[::1]" and 443, and the brackets are then removed for the resolver.
    auto colon = auth.rfind(':');
    host = auth.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = static_cast<std::uint16_t>(std::stoi(auth.substr(colon + 1)));
  }
  co_await relay(std::move(s), host, port);
}

}  // namespace

FakeConnectProxy::FakeConnectProxy() : FakeConnectProxy(Options{}) {}

FakeConnectProxy::FakeConnectProxy(Options options) : st_(std::make_shared<State>()) {
  st_->options = std::move(options);
  if (st_->options.tls) st_->loop.tls = std::make_unique<TlsTerminator>(*st_->options.tls);
  // Options and TLS are set before the thread starts, so the coroutines can read them without the
  // lock.
  asio::co_spawn(*st_->loop.io, accept_loop(st_, serve_connect), asio::detached);
  st_->loop.start();
}

// The explicit stop is needed because the accept coroutine holds its own reference to State;
// dropping st_ alone would not end it.
FakeConnectProxy::~FakeConnectProxy() { st_->loop.stop(); }

std::uint16_t FakeConnectProxy::port() const { return st_->loop.port(); }
std::string FakeConnectProxy::url() const {
  return (st_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::vector<std::string> FakeConnectProxy::heads() const {
  // Copies under the lock, so the caller's list stays unchanged while new connections arrive.
  std::lock_guard lock(st_->loop.m);
  return st_->heads;
}

std::size_t FakeConnectProxy::connections() const {
  std::lock_guard lock(st_->loop.m);
  return st_->loop.accepted;
}

bool FakeConnectProxy::wait_heads(std::size_t n, std::chrono::milliseconds limit) const {
  return st_->loop.wait(limit, [&] { return st_->heads.size() >= n; });
}

bool FakeConnectProxy::wait_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return st_->loop.wait(limit, [&] { return st_->loop.closed >= n; });
}

// ---- SOCKS5 ----

struct FakeSocks5Proxy::State {
  Options options;
  LoopThread loop;
  // One string per connection, in the order their handlers began, with the client's handshake
  // bytes joined together.
  std::vector<std::string> received;
};

namespace {

// Exact reads that also record what they read; writes. Both leave their error in *ec.
struct Io {
  FakeSocks5Proxy::State* st;
  tcp::socket* s;
  // A position rather than a reference, because another connection's emplace_back may move the
  // strings.
  std::size_t index;
  boost::system::error_code* ec;

  asio::awaitable<std::string> read(std::size_t n) {
    std::string buf(n, '\0');
    co_await asio::async_read(*s, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, *ec));
    // A failed read records nothing and returns an empty string, so callers check ec before
    // indexing the result.
    if (*ec) co_return std::string();
    std::lock_guard lock(st->loop.m);
    st->received[index] += buf;
    st->loop.cv.notify_all();
    co_return buf;
  }
  // The bytes are taken by value so that they live in this coroutine's frame until the write is
  // done.
  asio::awaitable<void> write(std::string bytes) {
    co_await asio::async_write(*s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, *ec));
  }
};

asio::awaitable<void> serve_socks(std::shared_ptr<FakeSocks5Proxy::State> st, tcp::socket s) {
  std::size_t index;
  {
    std::lock_guard lock(st->loop.m);
    index = st->received.size();
    st->received.emplace_back();
  }
  struct Closed {
    FakeSocks5Proxy::State* st;
    ~Closed() { st->loop.bump_closed(); }
  } closed{st.get()};
  const auto& o = st->options;
  boost::system::error_code ec;
  Io io{st.get(), &s, index, &ec};
  auto read = [&io](std::size_t n) { return io.read(n); };
  auto write = [&io](std::string bytes) { return io.write(std::move(bytes)); };

  std::string greet = co_await read(2);
  if (ec) co_return;
  // The second greeting byte is the number of methods offered. The cast matters: a char above 127
  // may be negative and would turn into a huge size.
  co_await read(static_cast<unsigned char>(greet[1]));
  if (ec) co_return;
  std::string greet_reply;
  greet_reply += static_cast<char>(o.version);
  greet_reply += static_cast<char>(o.method);
  co_await write(greet_reply);
  // A version other than 5 is sent first and then ends the session, so a client can be tested
  // against a wrong answer.
  if (ec || o.version != 5) co_return;
  // User name and password arrive as length-prefixed fields. They are recorded but not compared;
  // auth_status alone decides.
  if (o.method == 0x02) {
    std::string h = co_await read(2);
    if (ec) co_return;
    co_await read(static_cast<unsigned char>(h[1]));
    std::string plen = co_await read(1);
    if (ec) co_return;
    co_await read(static_cast<unsigned char>(plen[0]));
    if (ec) co_return;
    std::string auth_reply("\x01");
    auth_reply += static_cast<char>(o.auth_status);
    co_await write(auth_reply);
    if (ec || o.auth_status != 0) co_return;
  } else if (o.method != 0x00) {
    co_return;
  }
  std::string req = co_await read(4);
  if (ec) co_return;
  std::string host;
  // The fourth request byte gives the address form: 1 is four bytes, 4 is sixteen, and 3 is a name
  // after a length byte.
  unsigned char atyp = static_cast<unsigned char>(req[3]);
  if (atyp == 1) {
    std::string a = co_await read(4);
    if (ec) co_return;
    asio::ip::address_v4::bytes_type b4;
    for (int i = 0; i < 4; ++i) b4[i] = static_cast<unsigned char>(a[i]);
    host = asio::ip::address_v4(b4).to_string();
  } else if (atyp == 4) {
    std::string a = co_await read(16);
    if (ec) co_return;
    asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(a[i]);
    host = asio::ip::address_v6(b).to_string();
  } else if (atyp == 3) {
    std::string len = co_await read(1);
    if (ec) co_return;
    host = co_await read(static_cast<unsigned char>(len[0]));
  } else {
    co_return;
  }
  std::string p = co_await read(2);
  if (ec) co_return;
  // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
  auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
  std::string reply("\x05");
  reply += static_cast<char>(o.reply_code);
  // Appended as a char, since a string literal would end at the zero byte. bound follows
  // unchanged, so it has to hold the address type, address and port.
  reply += '\0';
  reply += o.bound;
  co_await write(reply);
  if (ec || o.reply_code != 0) co_return;
  // A fixed target replaces the requested one only now, after the request has been read and
  // recorded.
  if (o.tunnel_to) {
    host = o.tunnel_to->host;
    port = o.tunnel_to->port;
  }
  co_await relay(std::move(s), host, port);
}

}  // namespace

FakeSocks5Proxy::FakeSocks5Proxy() : FakeSocks5Proxy(Options{}) {}

FakeSocks5Proxy::FakeSocks5Proxy(Options options) : st_(std::make_shared<State>()) {
  st_->options = std::move(options);
  asio::co_spawn(*st_->loop.io, accept_loop(st_, serve_socks), asio::detached);
  st_->loop.start();
}

FakeSocks5Proxy::~FakeSocks5Proxy() { st_->loop.stop(); }

std::uint16_t FakeSocks5Proxy::port() const { return st_->loop.port(); }
std::string FakeSocks5Proxy::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> FakeSocks5Proxy::received() const {
  std::lock_guard lock(st_->loop.m);
  return st_->received;
}

bool FakeSocks5Proxy::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  // Counts connections whose handler has begun, not bytes; an entry may still be empty.
  return st_->loop.wait(limit, [&] { return st_->received.size() >= n; });
}

bool FakeSocks5Proxy::wait_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return st_->loop.wait(limit, [&] { return st_->loop.closed >= n; });
}

}  // namespace testing_support
