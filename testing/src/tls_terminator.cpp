// The fakes' TLS terminator: the server handshake, then the stream spliced to a socket.

#include "tls_terminator.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/tls_splice.h"

namespace testing_support {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Holds the server's certificate and key for the handshakes. A connection goes through plain_side,
// which returns the socket as it is without a terminator, or else has accept shake hands and
// splice.
struct TlsTerminator::Context {
  ssl::context ctx{ssl::context::tls_server};
};

TlsTerminator::TlsTerminator(const ServerCert& cert) : ctx_(std::make_unique<Context>()) {
  ctx_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx_->ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
}

// Defined here because unique_ptr can delete Context only where the type is complete.
TlsTerminator::~TlsTerminator() = default;

asio::awaitable<std::optional<tcp::socket>> TlsTerminator::accept(tcp::socket socket) {
  auto tls = std::make_shared<rt::TlsStream>(std::move(socket), ctx_->ctx);
  boost::system::error_code ec;
  // The error lands in ec instead of being thrown, so a failed handshake ends as an empty result.
  co_await tls->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  auto served = rt::splice_tls(std::move(tls));
  if (!served) co_return std::nullopt;
  co_return std::move(*served);
}

asio::awaitable<std::optional<tcp::socket>> TlsTerminator::plain_side(TlsTerminator* tls, tcp::socket socket) {
  if (!tls) co_return std::optional<tcp::socket>(std::move(socket));
  // The coroutine uses the terminator's context, so the terminator must outlive the handshake.
  auto accepted = tls->accept(std::move(socket));
  co_return co_await std::move(accepted);
}

}  // namespace testing_support
