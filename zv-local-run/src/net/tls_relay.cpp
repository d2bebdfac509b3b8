// The relay behind an https:// proxy: the client handshake, then the stream spliced to a socket.

#include "net/tls_relay.h"

#include <openssl/err.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "net/tls_context.h"
#include "rt/tls_splice.h"

namespace net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Performs a TLS client handshake over a connected socket, which it takes over, and returns a
// plain socket spliced to the encrypted stream.
asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> tls_relay(tcp::socket socket, std::string host) {
  auto tls = std::make_shared<rt::TlsStream>(std::move(socket), tls_client_context());
  // The server name travels in the handshake's first message, so it must be set before that.
  if (!SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    co_return std::unexpected(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  // Adds the host name check to the context's peer verification; a valid certificate for another
  // name fails the handshake.
  tls->set_verify_callback(ssl::host_name_verification(host));
  boost::system::error_code ec;
  co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  auto plain = rt::splice_tls(std::move(tls));
  if (!plain) co_return std::unexpected(plain.error());
  co_return std::move(*plain);
}

}  // namespace net
