// The server side of WebSocket framing for loopback peers that must cost little: a client's
// frames read with their payloads straight into the caller's memory, and unmasked server frames
// written from where their payload is. The opening handshake is left to Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/ws_frame.h"

namespace testing_support {

// A client's bytes, staged through a buffer for frame headers and payloads smaller than it;
// larger payloads are read straight into the caller's memory.
class FrameReader {
 public:
  explicit FrameReader(boost::beast::tcp_stream& s);
  // Exactly `n` bytes into `dst`, unmasked with `key` unless it is null (the copy out of the
  // staging buffer and the unmasking are one pass); false once the connection failed or ended.
  boost::asio::awaitable<bool> read_exact(char* dst, std::size_t n, const unsigned char* key = nullptr);

 private:
  boost::beast::tcp_stream& s_;
  std::string staged_;
  std::size_t at_ = 0, len_ = 0;
};

struct FrameHeader {
  bool fin = false;
  encoding::WsOpcode opcode{};
  std::uint64_t len = 0;
  std::array<unsigned char, 4> key{};

  bool control() const { return static_cast<unsigned char>(opcode) >= 0x8; }
};

// The header of a client's frame at the start of `bytes`: its length with the masking key, once
// its first two bytes are there (0 before), with `h` filled in once all of it is; nothing on a
// frame no client may send (unmasked, or with reserved bits set).
std::optional<std::size_t> client_frame_header(std::string_view bytes, FrameHeader& h);

// The next frame's header; nothing once the connection ended, or on a frame no client may send.
boost::asio::awaitable<std::optional<FrameHeader>> read_frame_header(FrameReader& in);

// The payload of the frame whose header was just read, unmasked, into `into` (replacing what
// it held); false once the connection failed.
boost::asio::awaitable<bool> read_frame_payload(FrameReader& in, const FrameHeader& h, std::string& into);

// One final frame as a server sends it: unmasked, in one write with its header.
boost::asio::awaitable<void> write_server_frame(boost::beast::tcp_stream& s, encoding::WsOpcode opcode,
                                                std::string_view payload, boost::system::error_code& ec);
// Unmasked frames in order, in one write.
boost::asio::awaitable<void> write_server_frames(boost::beast::tcp_stream& s,
                                                 const std::vector<std::pair<encoding::WsOpcode, std::string>>& frames,
                                                 boost::system::error_code& ec);

}  // namespace testing_support
