// Connecting on descriptors opened with SOCK_CLOEXEC and handed to Asio.

#include "net/connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code open_cloexec(tcp::socket& socket, const tcp& protocol) {
  boost::system::error_code ec;
  // Asio refuses to assign a descriptor to a socket that is already open, so the old one goes
  // first; assign then overwrites any error from this close.
  socket.close(ec);
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, ec);
  // The socket owns the descriptor only once assign succeeds; after a failure it would leak unless
  // closed here.
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<boost::system::error_code> connect_any(tcp::socket& socket, std::vector<tcp::endpoint> endpoints) {
  boost::system::error_code ec = asio::error::not_found;
  for (const tcp::endpoint& ep : endpoints) {
    ec = open_cloexec(socket, ep.protocol());
    // An address family the system cannot open costs only its own endpoints; the error is returned
    // if no later endpoint replaces it.
    if (ec) continue;
    auto connecting = socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connecting);
    if (!ec) co_return ec;
    boost::system::error_code ignored;
    // A separate code keeps the connect error in ec for the test below and the final return.
    socket.close(ignored);
    if (ec == asio::error::operation_aborted) co_return ec;
  }
  co_return ec;
}

// The coroutine starts only when awaited, so the socket and the results must both outlive the
// await.
asio::awaitable<boost::system::error_code> connect_any(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  std::vector<tcp::endpoint> list;
  for (const auto& entry : endpoints) list.push_back(entry.endpoint());
  auto connecting = connect_any(socket, std::move(list));
  co_return co_await std::move(connecting);
}

}  // namespace net
