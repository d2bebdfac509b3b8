// The program's WebSocket: opened through connect_ws (direct or through a proxy tunnel), then
// read and written as whole messages. The Beast stream stays behind this light handle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/io_error.h"
#include "net/proxy_route.h"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The opening handshake: a "ws://" or "wss://" address and the caller's headers.
struct WsRequest {
  std::string url;
  HeaderList headers;
};

struct WsResponse {
  unsigned status = 0;
  HeaderList headers;
};

struct WsMessage {
  bool text = true;
  bool control = false;  // a ping or pong of the peer (read_or_control only), already answered
  std::string data;
};

// A binary message of `head` followed by `body`, both viewed where they are.
struct WsParts {
  std::string_view head;
  std::string_view body;
};

// A binary message of `head`, viewed where it is, followed by `body`, which is the sender's to
// change: it is masked where it lies and sent from there.
struct WsPartsInPlace {
  std::string_view head;
  std::span<char> body;
};

// One message of a batch of both kinds, viewed where it is.
struct WsOutMessage {
  bool text = true;
  std::string_view data;
};

struct WsClose {
  std::uint16_t code = 0;
  std::string reason;
};

struct WsError {
  enum class Kind {
    Io,         // connecting or a tunnel failed; `io` tells the category
    Url,        // the address cannot be used
    Tls,        // the TLS handshake failed
    Handshake,  // the opening handshake failed; `status` when the server answered
    Closed,     // the peer closed the connection (see WebSocket::close_reason)
    Timeout,    // the caller's limit passed
    TooBig,     // the peer sent a message past the read limit; the connection was closed (1009)
    Other,
  };
  Kind kind = Kind::Other;
  IoKind io = IoKind::Other;
  std::string message;
  std::optional<unsigned> status;
};

class WebSocket {
 public:
  struct Impl;
  WebSocket();
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next whole message. A Close from the peer ends reading with Kind::Closed.
  boost::asio::awaitable<std::expected<WsMessage, WsError>> read();
  // The same, except that a ping or pong between messages also ends the read, as a message
  // with `control` set and no data: for a reader whose idle timer counts them when they come.
  boost::asio::awaitable<std::expected<WsMessage, WsError>> read_or_control();
  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  // One binary message masked where it lies, so that a sender of many large messages can keep
  // one buffer: `bytes` must stay alive until the operation completes, and then holds its
  // masked form, the caller's to overwrite.
  boost::asio::awaitable<std::expected<void, WsError>> send_binary_in_place(std::string& bytes);
  // One binary message of `head` followed by `body`, sent from where they are: both must stay
  // alive and unchanged until the returned operation completes.
  boost::asio::awaitable<std::expected<void, WsError>> send_binary_parts(std::string_view head,
                                                                         std::string_view body);
  // The messages in order; on a plain connection they leave in one socket write. Heads and
  // bodies must stay alive until the returned operation completes, the heads unchanged; the
  // bodies then hold their masked form, the caller's to overwrite.
  boost::asio::awaitable<std::expected<void, WsError>> send_binary_batch(std::vector<WsPartsInPlace> messages);
  // Text messages in order; on a plain connection they leave in one socket write.
  boost::asio::awaitable<std::expected<void, WsError>> send_text_batch(std::vector<std::string> texts);
  // Text and binary messages in order; on a plain connection they leave in one socket write.
  // Their bytes must stay alive and unchanged until the returned operation completes.
  boost::asio::awaitable<std::expected<void, WsError>> send_batch(std::span<const WsOutMessage> messages);
  boost::asio::awaitable<std::expected<void, WsError>> ping(std::string payload = {});
  // Ends the connection: sends our Close frame, drops incoming messages until the peer's Close
  // (at most `limit`), then closes the socket. Never fails.
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason,
                                     std::chrono::milliseconds limit);
  // The same with a limit of its own for each step: our Close frame going out within
  // `send_limit`, then the wait for the peer's within `drain_limit` (none when ours failed).
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason, std::chrono::milliseconds send_limit,
                                     std::chrono::milliseconds drain_limit);
  // The peer's Close frame, once one was read.
  std::optional<WsClose> close_reason() const;
  // Closes the connection at once, without a Close frame.
  void abort();
  bool is_open() const;
  // How many ping and pong control frames the peer sent so far (they are answered inside).
  std::uint64_t control_frames() const;

  Impl* impl() { return impl_.get(); }

 private:
  boost::asio::awaitable<std::expected<WsMessage, WsError>> read_message(bool control);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net

namespace proxy {

struct WsConnection {
  net::WebSocket ws;
  net::WsResponse response;
};

// Opens the WebSocket along the route that proxy::current() gives for its address.
boost::asio::awaitable<std::expected<WsConnection, net::WsError>> connect_ws(net::WsRequest request);
boost::asio::awaitable<std::expected<WsConnection, net::WsError>> connect_ws_with(
    net::WsRequest request, std::shared_ptr<const Resolver> resolver);
// connect_ws under the caller's limit: when it passes first the attempt is abandoned (its
// sockets closed) and the result is Kind::Timeout.
boost::asio::awaitable<std::expected<WsConnection, net::WsError>> connect_ws_timeout(
    std::chrono::milliseconds limit, net::WsRequest request);
boost::asio::awaitable<std::expected<WsConnection, net::WsError>> connect_ws_timeout_with(
    std::chrono::milliseconds limit, net::WsRequest request, std::shared_ptr<const Resolver> resolver);

// Reads and drops messages until the peer's Close, an error, the end, or the limit. For a
// connection whose Close this side has already sent (WebSocket::close covers both steps).
boost::asio::awaitable<void> close_wait(net::WebSocket& ws, std::chrono::milliseconds limit);

}  // namespace proxy
