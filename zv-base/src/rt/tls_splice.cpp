// Two copy loops between a TLS stream and one end of a socket pair.

#include "rt/tls_splice.h"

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

namespace rt {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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

asio::awaitable<void> tls_to_plain(std::shared_ptr<TlsStream> tls, std::shared_ptr<tcp::socket> plain) {
  auto copying = copy(*tls, *plain);
  co_await std::move(copying);
  boost::system::error_code ec;
  plain->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> plain_to_tls(std::shared_ptr<TlsStream> tls, std::shared_ptr<tcp::socket> plain) {
  auto copying = copy(*plain, *tls);
  co_await std::move(copying);
  boost::system::error_code ec;
  tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  tls->lowest_layer().close(ec);
}

}  // namespace

std::expected<tcp::socket, boost::system::error_code> splice_tls(std::shared_ptr<TlsStream> tls) {
  auto ex = tls->get_executor();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  // Stream sockets of the pair carry bytes like TCP; the code above them only reads and writes.
  boost::system::error_code ec;
  tcp::socket returned(ex);
  auto plain = std::make_shared<tcp::socket>(ex);
  returned.assign(tcp::v4(), fds[0], ec);
  plain->assign(tcp::v4(), fds[1], ec);
  auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, tls_to_plain(tls, plain), asio::detached);
  asio::co_spawn(strand, plain_to_tls(tls, plain), asio::detached);
  return returned;
}

}  // namespace rt
