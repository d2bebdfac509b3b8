// The fakes' TLS terminator: handshake, then two pumps between the TLS stream and a socket pair.

#include "tls_terminator.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace testing_support {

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

asio::awaitable<void> tls_to_plain(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> plain) {
  auto copying = copy(*tls, *plain);
  co_await std::move(copying);
  boost::system::error_code ec;
  plain->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> plain_to_tls(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> plain) {
  auto copying = copy(*plain, *tls);
  co_await std::move(copying);
  // The serving side is done with the connection: so is the client's.
  boost::system::error_code ec;
  tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  tls->lowest_layer().close(ec);
}

}  // namespace

struct TlsTerminator::Context {
  ssl::context ctx{ssl::context::tls_server};
};

TlsTerminator::TlsTerminator(const ServerCert& cert) : ctx_(std::make_unique<Context>()) {
  ctx_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx_->ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
}

TlsTerminator::~TlsTerminator() = default;

asio::awaitable<std::optional<tcp::socket>> TlsTerminator::accept(tcp::socket socket) {
  auto ex = socket.get_executor();
  auto tls = std::make_shared<Tls>(std::move(socket), ctx_->ctx);
  boost::system::error_code ec;
  co_await tls->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return std::nullopt;
  // Stream sockets of the pair carry bytes like TCP; the serving code only reads and writes.
  tcp::socket served(ex);
  auto plain = std::make_shared<tcp::socket>(ex);
  served.assign(tcp::v4(), fds[0], ec);
  plain->assign(tcp::v4(), fds[1], ec);
  asio::co_spawn(ex, tls_to_plain(tls, plain), asio::detached);
  asio::co_spawn(ex, plain_to_tls(tls, plain), asio::detached);
  co_return served;
}

asio::awaitable<std::optional<tcp::socket>> TlsTerminator::plain_side(TlsTerminator* tls, tcp::socket socket) {
  if (!tls) co_return std::optional<tcp::socket>(std::move(socket));
  auto accepted = tls->accept(std::move(socket));
  co_return co_await std::move(accepted);
}

}  // namespace testing_support
