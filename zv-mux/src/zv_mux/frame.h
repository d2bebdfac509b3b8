// zv-mux wire frames: the 8-byte header (stream id, type, flags, two reserved bytes) and its
// payload, the CLOSE payload, and the reassembly of fragmented DATA messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv_mux {

// Frame types; anything outside 1..8 is dropped on receipt.
enum class FrameType : std::uint8_t {
  Open = 1,
  Opened = 2,
  Data = 3,
  Close = 4,
  Window = 5,
  Ping = 6,
  Pong = 7,
  Notify = 8,
};

inline constexpr std::uint8_t kFlagText = 0x01;  // first fragment of a text message
inline constexpr std::uint8_t kFlagMore = 0x02;  // further fragments of the message follow
inline constexpr std::size_t kHeaderSize = 8;

// One frame; it travels alone in one binary WebSocket message, so the header has no length.
// Bytes are kept in std::string.
struct Frame {
  std::uint32_t stream_id = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::string payload;

  // Exactly 8 + payload bytes: id big-endian, type, flags, two zero bytes, payload.
  std::string encode() const;
  // Header of `type` and `flags` for `stream_id` followed by `payload`, built in one buffer.
  static std::string encode(std::uint32_t stream_id, FrameType type, std::uint8_t flags,
                            std::string_view payload);
  // A binary message of at least 8 bytes; shorter ones are not frames. Reserved bytes are
  // not looked at.
  static std::optional<Frame> decode(std::string_view message);
  // Decodes in place, keeping the message's buffer as the payload (no copy of the bytes).
  static std::optional<Frame> decode(std::string&& message);
  // The header alone (empty payload) of a message of at least 8 bytes.
  static std::optional<Frame> decode_header(std::string_view message);
  // The 8 header bytes of a frame.
  static std::string header(std::uint32_t stream_id, FrameType type, std::uint8_t flags);

  // CLOSE with the MuxClose JSON of code and reason.
  static Frame close(std::uint32_t stream_id, std::uint16_t code, std::string_view reason);
  // WINDOW crediting `credit` bytes.
  static Frame window(std::uint32_t stream_id, std::uint32_t credit);
};

// The CLOSE payload.
struct MuxClose {
  std::uint16_t code = 0;
  std::string reason;

  // {"code":1000} or {"code":1009,"reason":"message too big"}; "reason" only when non-empty.
  std::string to_json() const;
  // An object with optional "code" and "reason" (unknown keys skipped, a repeated key refused)
  // or the array [code, reason]; nothing but white space may follow.
  static std::expected<MuxClose, std::string> read(std::string_view text);
};

// Joins DATA fragments of one stream into whole messages, up to a size limit.
class Reassembler {
 public:
  explicit Reassembler(std::size_t limit) : limit_(limit) {}

  struct Complete {
    bool text = false;
    std::string bytes;
  };
  enum class Result { Complete, More, TooBig };

  // Adds one fragment. On Result::Complete the message is in `out`.
  Result push(std::uint8_t flags, std::string fragment, Complete& out) {
    return push(flags, std::move(fragment), 0, out);
  }
  // Adds the fragment that starts at `at` in `message` (a received frame, header and all):
  // fragments are kept as they came and joined once, so each byte is copied at most once.
  Result push(std::uint8_t flags, std::string message, std::size_t at, Complete& out);

 private:
  struct Part {
    std::string bytes;
    std::size_t at;
  };
  std::size_t limit_;
  std::vector<Part> parts_;
  std::size_t size_ = 0;
  bool text_ = false;
  bool started_ = false;
};

}  // namespace zv_mux
