// Shared TLS client context, built on first use.

#include "net/tls_context.h"

namespace net {

// Creates one context on first use, once even when threads race, and gives every caller that same
// object. It is never deleted, so streams still open at process exit do not lose it.
boost::asio::ssl::context& tls_client_context() {
  static boost::asio::ssl::context* ctx = [] {
    auto* c = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    c->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                   boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                   boost::asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace net
