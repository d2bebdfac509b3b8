// The proxy tunnels this program speaks itself: HTTP CONNECT and SOCKS5 (with optional
// user/password). On success the socket carries the target's bytes and nothing of the proxy's
// answer has been consumed beyond its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "net/io_error.h"
#include "net/proxy_route.h"

namespace proxy {

// A TCP connection to the proxy of the route: its addresses tried in order, TCP_NODELAY on.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, net::IoError>> tcp_connect(
    const Route& route);

// CONNECT host:port over an open connection to an "http" proxy.
boost::asio::awaitable<std::expected<void, net::IoError>> http_connect(
    boost::asio::ip::tcp::socket& socket, const Route& route, std::string_view host, std::uint16_t port);

// The SOCKS5 exchange over an open connection to a "socks5"/"socks5h" proxy.
boost::asio::awaitable<std::expected<void, net::IoError>> socks5_connect(
    boost::asio::ip::tcp::socket& socket, const Route& route, std::string_view host, std::uint16_t port);

// The credentials, or "socks5 proxy requires auth" when there are none.
std::expected<Credentials, net::IoError> socks5_auth_required(const std::optional<Credentials>& c);

// tcp_connect followed by the tunnel of the route's scheme. "https" routes are refused with
// "https:// proxy is not supported for websocket" before anything is connected. Errors carry
// the bare texts; callers add their own context.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, net::IoError>> open_tunnel(
    const Route& route, std::string_view host, std::uint16_t port);

}  // namespace proxy
