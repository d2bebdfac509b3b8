// Hands a TLS stream's plaintext to ordinary socket code: the stream is joined to one end of a
// socket pair and the other end is returned.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <expected>
#include <memory>

namespace rt {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Call after the handshake. Bytes are copied both ways by two loops on one strand (the stream
// takes one read and one write at a time, never on two threads). When the TLS side ends, the
// returned socket reads end of stream; when the returned socket is closed, the TLS connection is
// shut down and closed.
std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> splice_tls(std::shared_ptr<TlsStream> tls);

}  // namespace rt
