// What a zv-mux session runs over: an outgoing half that writes frames and closes, and an
// incoming half that yields binary frame messages, the peer's close or the end. A WebSocket
// implements it in production; tests use an in-memory pipe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv_mux {

// An item the session hands to its writer. A DATA fragment keeps its payload where the
// sender's message holds it, so a fragment is never copied before the transport writes it.
// Each fragment is written once and its bytes are read by nothing else, so the transport may
// change them as it writes them (a WebSocket client masks them in place).
struct WireOut {
  enum class Kind : std::uint8_t { Frame, Close };
  Kind kind = Kind::Frame;
  std::string bytes;       // Frame: the encoded frame, or only its header when `body` is set
  std::shared_ptr<std::string> body;  // Frame: the message the payload is cut from
  std::size_t body_at = 0;    // where in `body` the payload starts
  std::size_t body_size = 0;  // and its length
  std::uint16_t code = 0;  // Close: the WebSocket close status
  std::string reason;

  static WireOut frame(std::string bytes) {
    WireOut w;
    w.bytes = std::move(bytes);
    return w;
  }
  // A header followed by `size` bytes of `body` from `at`, sent as one binary message.
  static WireOut frame(std::string header, std::shared_ptr<std::string> body, std::size_t at,
                       std::size_t size) {
    WireOut w;
    w.bytes = std::move(header);
    w.body = std::move(body);
    w.body_at = at;
    w.body_size = size;
    return w;
  }
  static WireOut close(std::uint16_t code, std::string reason) {
    WireOut w;
    w.kind = Kind::Close;
    w.code = code;
    w.reason = std::move(reason);
    return w;
  }

  // The bytes after `bytes` in the message: the shared payload, or nothing.
  std::string_view tail() const {
    return body ? std::string_view(*body).substr(body_at, body_size) : std::string_view();
  }
  // The same bytes, for the transport to change as it writes them.
  std::span<char> tail_to_change() const {
    return body ? std::span<char>(*body).subspan(body_at, body_size) : std::span<char>();
  }
  // The whole message in one buffer, for transports that want it so.
  std::string flat() const {
    std::string out;
    std::string_view t = tail();
    out.reserve(bytes.size() + t.size());
    out.append(bytes).append(t);
    return out;
  }
};

// An item of the incoming half. Text messages never come through; a ping or pong of the
// connection beneath comes as Alive, which only tells that the peer is there.
struct WireIn {
  enum class Kind : std::uint8_t { Frame, Close, End, Alive };
  Kind kind = Kind::End;
  std::string bytes;                 // Frame: the whole binary message
  std::optional<std::uint16_t> code;  // Close: the status, when the peer's Close had one
  std::string reason;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The next incoming item. After a Close or the End, later calls give the End.
  virtual boost::asio::awaitable<WireIn> receive() = 0;
  // Writes one item within `limit`; false when the write failed or took longer (the
  // connection is then no longer usable).
  virtual boost::asio::awaitable<bool> send(WireOut item, std::chrono::milliseconds limit) = 0;
  // Writes frame items in order within `limit`, in as few writes as the transport can.
  virtual boost::asio::awaitable<bool> send_frames(std::vector<WireOut> items, std::chrono::milliseconds limit) {
    for (auto& item : items) {
      auto sending = send(std::move(item), limit);
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  }
  // Ends the outgoing half with the closing handshake, writing a Close frame unless one was
  // already written, within `limit`; afterwards the connection is down and a pending receive
  // ends. Never fails.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
};

}  // namespace zv_mux
