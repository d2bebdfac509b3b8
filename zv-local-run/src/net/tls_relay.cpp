// The relay behind an https:// proxy: handshake, then two copy loops on one strand between the
// TLS stream and one end of a socket pair.

#include "net/tls_relay.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <memory>

#include "net/tls_context.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Tls = ssl::stream<tcp::socket>;

// Copies `from` to `to` until either side fails or ends.
template <class From, class To>
asio::awaitable<void> copy(From& from, To& to) {
  std::array<char, 16384> buf;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> proxy_to_pair(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> pair) {
  auto copying = copy(*tls, *pair);
  co_await std::move(copying);
  boost::system::error_code ec;
  pair->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> pair_to_proxy(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> pair) {
  auto copying = copy(*pair, *tls);
  co_await std::move(copying);
  // The connection was let go (closed, or dropped from the pool): so is the proxy's.
  boost::system::error_code ec;
  tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  tls->lowest_layer().close(ec);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> tls_relay(tcp::socket socket, std::string host) {
  auto ex = socket.get_executor();
  auto tls = std::make_shared<Tls>(std::move(socket), tls_client_context());
  if (!SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    co_return std::unexpected(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  tls->set_verify_callback(ssl::host_name_verification(host));
  boost::system::error_code ec;
  co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  // Stream sockets of the pair carry bytes like TCP; the layers above only read and write.
  tcp::socket ours(ex);
  auto pair = std::make_shared<tcp::socket>(ex);
  ours.assign(tcp::v4(), fds[0], ec);
  pair->assign(tcp::v4(), fds[1], ec);
  // One strand for both loops: the TLS stream takes one read and one write at a time, never on
  // two threads at once.
  auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, proxy_to_pair(tls, pair), asio::detached);
  asio::co_spawn(strand, pair_to_proxy(tls, pair), asio::detached);
  co_return ours;
}

}  // namespace net
