// TLS with an https:// proxy, its plain side handed back as a socket: the bytes are relayed
// through a local socket pair, so every later layer (requests, CONNECT, the target's own TLS)
// runs over the same stream types as a TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <string>

namespace net {

// The handshake on `socket` for `host` (name sent, certificate verified against the program's
// trust store and that name), then the relay. The relay ends when either side closes.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>> tls_relay(
    boost::asio::ip::tcp::socket socket, std::string host);

}  // namespace net
