/*
 * Reads a client's masked WebSocket frames and writes unmasked server frames, as coroutines over
 * one TCP stream. A frame takes two calls in order, read_frame_header and then read_frame_payload
 * with the header it gave; without the second, payload bytes would be parsed as the next header.
 * The reader may hold bytes received beyond what was asked for, so one FrameReader must serve all
 * reads of a connection. The writers pass payload memory to the socket as it is, so it must stay
 * alive and unchanged until the awaited call completes.
 */
#include "ws_server_frames.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "rt/string_read_buffer.h"

namespace testing_support {

namespace asio = boost::asio;

// Room for several frames of 64 KiB payload: a client that sends a stream of them (a mux link's
// DATA fragments) then costs one receive per few frames, not one receive and one wait per frame.
FrameReader::FrameReader(boost::beast::tcp_stream& s) : s_(s), staged_(256 * 1024, '\0') {}

asio::awaitable<bool> FrameReader::read_exact(char* dst, std::size_t n, const unsigned char* key) {
  // Where in the four-byte key the next piece starts, carried from piece to piece: after 5 bytes
  // the next is unmasked from key[1]. It starts at 0, so a masked payload must be read in one
  // call.
  std::size_t phase = 0;
  while (n > 0) {
    if (at_ < len_) {
      const std::size_t k = std::min(n, len_ - at_);
      if (key) {
        phase = encoding::ws_mask_copy(dst, std::string_view(staged_).substr(at_, k), key, phase);
      } else {
        std::memcpy(dst, staged_.data() + at_, k);
      }
      at_ += k;
      dst += k;
      n -= k;
      continue;
    }
    boost::system::error_code ec;
    // Staging is empty here, and a remainder of 256 KiB or more bypasses it. The loop never asks
    // for more than n, so nothing of the next frame is taken.
    if (n >= staged_.size()) {
      // Straight into the caller's memory, each piece unmasked as it lands, while its bytes
      // are still in the cache.
      while (n > 0) {
        const std::size_t got =
            co_await s_.async_read_some(asio::buffer(dst, n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        if (key) phase = encoding::ws_mask_copy(dst, std::string_view(dst, got), key, phase);
        dst += got;
        n -= got;
      }
      co_return true;
    }
    at_ = 0;
    len_ = co_await s_.async_read_some(asio::buffer(staged_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

std::optional<std::size_t> client_frame_header(std::string_view bytes, FrameHeader& h) {
  if (bytes.size() < 2) return 0;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  // A client masks every frame and sends no extensions.
  if ((b1 & 0x80) == 0 || (b0 & 0x70) != 0) return std::nullopt;
  // A second byte of 0xFE holds 126 below the mask bit: two length bytes follow, and the header is
  // 2 + 2 + 4 = 8 bytes.
  const std::size_t ext = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
  const std::size_t size = 2 + ext + 4;
  if (bytes.size() < size) return size;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = static_cast<encoding::WsOpcode>(b0 & 0x0f);
  h.len = b1 & 0x7f;
  if (ext > 0) {
    h.len = 0;
    for (std::size_t i = 0; i < ext; ++i) h.len = (h.len << 8) | static_cast<unsigned char>(bytes[2 + i]);
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(2 + ext), 4, h.key.begin());
  return size;
}

asio::awaitable<std::optional<FrameHeader>> read_frame_header(FrameReader& in) {
  char b[encoding::kMaxWsFrameHeader];
  if (!co_await in.read_exact(b, 2)) co_return std::nullopt;
  FrameHeader h;
  // Two bytes only tell the size, at least 6; h is filled by the second call, once the rest is
  // there.
  const auto size = client_frame_header(std::string_view(b, 2), h);
  if (!size) co_return std::nullopt;
  if (!co_await in.read_exact(b + 2, *size - 2)) co_return std::nullopt;
  client_frame_header(std::string_view(b, *size), h);
  co_return h;
}

asio::awaitable<bool> read_frame_payload(FrameReader& in, const FrameHeader& h, std::string& into) {
  const std::size_t len = static_cast<std::size_t>(h.len);
  rt::resize_for_read(into, len);
  co_return co_await in.read_exact(into.data(), len, h.key.data());
}

asio::awaitable<void> write_server_frame(boost::beast::tcp_stream& s, encoding::WsOpcode opcode,
                                         std::string_view payload, boost::system::error_code& ec) {
  char hdr[encoding::kMaxWsFrameHeader];
  const std::size_t n = encoding::ws_frame_header(hdr, opcode, payload.size(), nullptr);
  const std::array<asio::const_buffer, 2> out{asio::buffer(hdr, n), asio::buffer(payload)};
  co_await asio::async_write(s, out, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> write_server_frames(boost::beast::tcp_stream& s,
                                          const std::vector<std::pair<encoding::WsOpcode, std::string>>& frames,
                                          boost::system::error_code& ec) {
  // Sized once up front: out keeps pointers into these arrays, which a growing vector would move.
  std::vector<std::array<char, encoding::kMaxWsFrameHeader>> heads(frames.size());
  std::vector<asio::const_buffer> out;
  out.reserve(frames.size() * 2);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t n = encoding::ws_frame_header(heads[i].data(), frames[i].first, frames[i].second.size(), nullptr);
    out.push_back(asio::buffer(heads[i].data(), n));
    out.push_back(asio::buffer(frames[i].second));
  }
  co_await asio::async_write(s, out, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace testing_support
