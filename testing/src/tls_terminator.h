// TLS for the loopback fakes: the server's handshake on an accepted connection, then the plain
// bytes relayed through a local socket pair, so that one serving code reads TLS and TCP alike.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "test_pki.h"

namespace testing_support {

class TlsTerminator {
 public:
  explicit TlsTerminator(const ServerCert& cert);
  ~TlsTerminator();
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  // The plain side of the connection, or nothing when the handshake failed. Runs on the
  // socket's executor, which must run one handler at a time (the fakes' one-thread loop).
  boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> accept(boost::asio::ip::tcp::socket socket);

  // The connection as a fake's serving code reads it: `socket` itself without TLS.
  static boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> plain_side(
      TlsTerminator* tls, boost::asio::ip::tcp::socket socket);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace testing_support
