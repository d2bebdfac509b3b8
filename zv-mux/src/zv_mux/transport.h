// What a zv-mux session runs over: an outgoing half that writes frames and closes, and an
// incoming half that yields binary frame messages, the peer's close or the end. A WebSocket
// implements it in production; tests use an in-memory pipe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zv_mux {

// An item the session hands to its writer.
struct WireOut {
  enum class Kind : std::uint8_t { Frame, Close };
  Kind kind = Kind::Frame;
  std::string bytes;         // Frame: the encoded frame, sent as one binary message
  std::uint16_t code = 0;    // Close: the WebSocket close status
  std::string reason;

  static WireOut frame(std::string bytes) { return WireOut{Kind::Frame, std::move(bytes), 0, {}}; }
  static WireOut close(std::uint16_t code, std::string reason) {
    return WireOut{Kind::Close, {}, code, std::move(reason)};
  }
};

// An item of the incoming half. Text, ping and pong messages never come through.
struct WireIn {
  enum class Kind : std::uint8_t { Frame, Close, End };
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
  // Ends the outgoing half with the closing handshake, writing a Close frame unless one was
  // already written, within `limit`; afterwards the connection is down and a pending receive
  // ends. Never fails.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
};

}  // namespace zv_mux
