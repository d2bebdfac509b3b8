// TCP connections whose descriptors are close-on-exec from the moment they exist, so a child
// started by another thread at the same time cannot inherit a server connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace net {

// Opens `socket` (closing what it held) for the protocol on a close-on-exec descriptor; Asio's
// own open leaves the descriptor inheritable.
boost::system::error_code open_cloexec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);

// Tries the endpoints in order, each on a fresh close-on-exec descriptor, until one connects, as
// asio::async_connect does; the error of the last attempt, or not_found when there is none. A
// cancelled attempt ends the tries.
boost::asio::awaitable<boost::system::error_code> connect_any(boost::asio::ip::tcp::socket& socket,
                                                              std::vector<boost::asio::ip::tcp::endpoint> endpoints);
boost::asio::awaitable<boost::system::error_code> connect_any(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace net
