// CONNECT and SOCKS5 byte exchanges. Every fixed-size read is exact: a connection that ends in
// the middle fails with the end-of-file error.

#include "net/tunnel.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <string>

#include "net/connect.h"
#include "net/user_agent.h"
#include "unicode/text.h"

namespace proxy {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::IoError;
using net::IoKind;

// Connects to a proxy and asks it to link that connection to a target host and port. open_tunnel
// gets a socket from tcp_connect, runs the exchange that fits the route's scheme on it, and hands
// the same socket on to the caller. Both exchanges are strict turns of write_all and reads, so
// nothing else may use the socket until they finish. Failures travel up as IoError values, and the
// first one ends the attempt.
constexpr std::size_t kMaxHead = 16385;

IoError from_ec(const boost::system::error_code& ec) {
  return IoError{net::io_kind_of(ec), ec.message()};
}

IoError other(std::string text) { return IoError{IoKind::Other, std::move(text)}; }

// Completes only when all of `bytes` is written or an error occurs. `bytes` is a view, so the
// caller's string must stay alive until the await ends.
asio::awaitable<std::expected<void, IoError>> write_all(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(from_ec(ec));
  co_return std::expected<void, IoError>{};
}

// The buffer's size sets how much is read: async_read returns once all `n` bytes are in, and later
// bytes stay in the socket. On an error the partial data is dropped.
asio::awaitable<std::expected<std::string, IoError>> read_exact(tcp::socket& s, std::size_t n) {
  std::string buf(n, '\0');
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(from_ec(ec));
  co_return buf;
}

// The second word of the status line as an unsigned 16-bit number ("+" allowed), else 0.
unsigned status_of(const std::string& head) {
  std::string text = unicode::utf8_lossy(head);
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  auto word = [&] {
    std::size_t b = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    return text.substr(b, i - b);
  };
  skip_ws();
  word();
  skip_ws();
  std::string w = word();
  if (!w.empty() && w.front() == '+') w.erase(0, 1);
  // Checked after the "+" is gone. At most five digits reach stoul, so it cannot throw; "70000"
  // passes here and becomes 0 below.
  if (w.empty() || w.size() > 5 || w.find_first_not_of("0123456789") != std::string::npos) return 0;
  unsigned long n = std::stoul(w);
  return n > 65535 ? 0 : static_cast<unsigned>(n);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, IoError>> tcp_connect(const Route& route) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(route.host, std::to_string(route.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(from_ec(ec));
  if (results.empty()) co_return std::unexpected(IoError{IoKind::InvalidInput, "could not resolve to any address"});
  tcp::socket socket(ex);
  auto connecting = net::connect_any(socket, results);
  ec = co_await std::move(connecting);
  if (ec) co_return std::unexpected(from_ec(ec));
  boost::system::error_code ignore;
  // A failure to set the option is ignored, since the connection works without it.
  socket.set_option(tcp::no_delay(true), ignore);
  co_return socket;
}

asio::awaitable<std::expected<void, IoError>> http_connect(tcp::socket& socket, const Route& route,
                                                           std::string_view host, std::uint16_t port) {
  std::string target = authority(host, port);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", target, target,
                                net::kUserAgent);
  if (auto auth = route.basic_auth()) req += fmt::format("Proxy-Authorization: {}\r\n", *auth);
  req += "\r\n";
  if (auto w = co_await write_all(socket, req); !w) co_return std::unexpected(w.error());

  // One byte at a time, so that nothing after the head leaves the socket.
  std::string head;
  head.reserve(256);
  for (;;) {
    char c;
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    // Reported apart from other read errors, so the message says at which stage the proxy hung up.
    if (ec == asio::error::eof) co_return std::unexpected(IoError{IoKind::UnexpectedEof, "proxy closed during CONNECT"});
    if (ec) co_return std::unexpected(from_ec(ec));
    head += c;
    // Tested before the size limit, so a head whose blank line ends exactly at kMaxHead bytes is
    // still accepted.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    if (head.size() >= kMaxHead) co_return std::unexpected(other("proxy CONNECT response header too large"));
  }
  unsigned status = status_of(head);
  // Any 2xx opens the tunnel. Otherwise the error carries the number, with 0 for a status line
  // that could not be read.
  if (status < 200 || status > 299) co_return std::unexpected(other(fmt::format("proxy CONNECT status {}", status)));
  co_return std::expected<void, IoError>{};
}

std::expected<Credentials, IoError> socks5_auth_required(const std::optional<Credentials>& c) {
  if (!c) return std::unexpected(other("socks5 proxy requires auth"));
  return *c;
}

asio::awaitable<std::expected<void, IoError>> socks5_connect(tcp::socket& socket, const Route& route,
                                                             std::string_view host, std::uint16_t port) {
  const bool with_auth = route.credentials.has_value();
  // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user and
  // password, offered only when there are credentials. The explicit lengths matter, because a
  // plain C string would stop at the zero byte.
  std::string greeting = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = co_await write_all(socket, greeting); !w) co_return std::unexpected(w.error());
  auto answer = co_await read_exact(socket, 2);
  if (!answer) co_return std::unexpected(answer.error());
  if ((*answer)[0] != 0x05) co_return std::unexpected(other("not a socks5 proxy"));
  unsigned char method = static_cast<unsigned char>((*answer)[1]);
  if (method == 0x02) {
    // The proxy may pick method 2 though it was not offered; without credentials that ends here as
    // an error.
    auto creds = socks5_auth_required(route.credentials);
    if (!creds) co_return std::unexpected(creds.error());
    // Each length is sent as a single byte, so 256 would wrap to 0 and the proxy would misread
    // what follows.
    if (creds->user.size() > 255 || creds->password.size() > 255) {
      co_return std::unexpected(other("socks5 credentials too long"));
    }
    std::string msg;
    msg += '\x01';
    msg += static_cast<char>(creds->user.size());
    msg += creds->user;
    msg += static_cast<char>(creds->password.size());
    msg += creds->password;
    if (auto w = co_await write_all(socket, msg); !w) co_return std::unexpected(w.error());
    auto status = co_await read_exact(socket, 2);
    if (!status) co_return std::unexpected(status.error());
    if ((*status)[1] != 0x00) co_return std::unexpected(other("socks5 auth rejected"));
  } else if (method != 0x00) {
    co_return std::unexpected(other("socks5 proxy: no acceptable auth method"));
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // `ec` doubles as the test for an address literal: when it is clear, `addr` is sent as it is and
  // no name lookup takes place.
  asio::ip::address addr = asio::ip::make_address(std::string(host), ec);
  bool as_name = false;
  // With Socks5 the name is resolved on this side and only the first address is sent. Other
  // schemes leave the name for the proxy to resolve.
  if (ec && route.scheme == Scheme::Socks5) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(std::string(host), std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(from_ec(ec));
    if (results.empty()) {
      as_name = true;
    } else {
      addr = results.begin()->endpoint().address();
    }
  } else if (ec) {
    as_name = true;
  }
  if (as_name) {
    if (host.size() > 255) co_return std::unexpected(other("socks5 host name too long"));
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  } else if (addr.is_v4()) {
    req += '\x01';
    auto b = addr.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    req += '\x04';
    auto b = addr.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The port goes high byte first: 443 is 0x01BB, sent as 01 BB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (auto w = co_await write_all(socket, req); !w) co_return std::unexpected(w.error());

  // The fixed start of the reply: version, result code, a reserved byte and the type of the
  // address that follows. That type decides how much is left to read.
  auto reply = co_await read_exact(socket, 4);
  if (!reply) co_return std::unexpected(reply.error());
  unsigned code = static_cast<unsigned char>((*reply)[1]);
  if (code != 0) co_return std::unexpected(other(fmt::format("socks5 connect reply {}", code)));
  std::size_t rest;
  // `rest` is the address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. A name has its
  // length in front, so a length byte of 9 leaves 11 bytes.
  switch (static_cast<unsigned char>((*reply)[3])) {
    case 0x01: rest = 6; break;
    case 0x04: rest = 18; break;
    case 0x03: {
      auto len = co_await read_exact(socket, 1);
      if (!len) co_return std::unexpected(len.error());
      // Without the unsigned cast a length above 127 could turn negative where char is signed.
      rest = static_cast<unsigned char>((*len)[0]) + 2u;
      break;
    }
    default: co_return std::unexpected(other("socks5 bad reply address type"));
  }
  // The bound address is not used but has to be read, or its bytes would show up as the start of
  // the target's data.
  auto bound = co_await read_exact(socket, rest);
  if (!bound) co_return std::unexpected(bound.error());
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<tcp::socket, IoError>> open_tunnel(const Route& route, std::string_view host,
                                                                 std::uint16_t port) {
  if (route.scheme == Scheme::Https) {
    co_return std::unexpected(other("https:// proxy is not supported for websocket"));
  }
  auto socket = co_await tcp_connect(route);
  if (!socket) co_return std::unexpected(socket.error());
  std::expected<void, IoError> done;
  if (route.scheme == Scheme::Http) {
    done = co_await http_connect(*socket, route, host, port);
  } else {
    done = co_await socks5_connect(*socket, route, host, port);
  }
  // Returning here destroys the local socket, which closes the connection to the proxy, so a
  // half-finished exchange never reaches the caller.
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*socket);
}

}  // namespace proxy
