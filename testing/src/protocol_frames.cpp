// Builds the binary frames of the file channel and of multiplexed streams for tests.

#include "protocol_frames.h"

namespace testing_support {

// Builds frames as plain strings, with be32 supplying the leading number of both kinds: 258
// becomes 00 00 01 02.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

std::string data_frame_with_header(std::string_view header, std::string_view bytes) {
  std::string out = be32(static_cast<std::uint32_t>(header.size()));
  out.append(header);
  out.append(bytes);
  return out;
}

std::string data_frame(std::string_view id, std::uint64_t offset, std::string_view bytes) {
  // The id goes in unescaped, so it must not need JSON escaping. Id "a" at offset 5 gives a
  // 21-byte header, hence the prefix 00 00 00 15.
  const std::string header = "{\"id\":\"" + std::string(id) + "\",\"offset\":" + std::to_string(offset) + "}";
  return data_frame_with_header(header, bytes);
}

std::string mux_frame(std::uint32_t id, std::uint8_t type, std::uint8_t flags, std::string_view payload) {
  std::string out = be32(id);
  // These four bytes complete an eight-byte header, which carries no payload length.
  out += {static_cast<char>(type), static_cast<char>(flags), '\0', '\0'};
  out.append(payload);
  return out;
}

}  // namespace testing_support
