// WebSocket frames as the protocol lays them out: the header of a final frame and the XOR mask
// a client puts over every payload. Shared by the program's client and the loopback test server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace encoding {

enum class WsOpcode : unsigned char { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// The longest frame header: two bytes, an 8-byte length, the 4-byte masking key.
constexpr std::size_t kMaxWsFrameHeader = 14;

// Writes the header of a final frame of `len` payload bytes into `out` (room for
// kMaxWsFrameHeader), with the masking key when `key` is given (4 bytes: a client's frame);
// returns its length.
std::size_t ws_frame_header(char* out, WsOpcode opcode, std::uint64_t len, const unsigned char* key);

// Copies `src` to `dst` masked with the 4 bytes of `key`, starting at byte `phase` of the key;
// returns the phase after. `dst` may be `src` itself. Masking twice gives the bytes back.
std::size_t ws_mask_copy(char* dst, std::string_view src, const unsigned char* key, std::size_t phase);

// The payload of a Close frame: the code, big-endian, then the reason cut to the 123 bytes a
// control frame has room for; empty for code 0 (no code).
std::string ws_close_payload(std::uint16_t code, std::string_view reason);

}  // namespace encoding
