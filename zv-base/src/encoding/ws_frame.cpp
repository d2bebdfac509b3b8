/*
 * Builds the pieces of a WebSocket frame in memory and leaves sending to the caller. The header
 * writer announces masking when given a key, but the payload is masked separately, with the same
 * key. A payload may be masked in pieces by passing each returned phase to the next call, starting
 * from 0.
 */
#include "encoding/ws_frame.h"

#include <cstring>

namespace encoding {

std::size_t ws_frame_header(char* out, WsOpcode opcode, std::uint64_t len, const unsigned char* key) {
  const unsigned char masked = key ? 0x80 : 0x00;
  std::size_t h = 0;
  out[h++] = static_cast<char>(0x80 | static_cast<unsigned char>(opcode));  // FIN
  // The shortest length form is chosen: 125 fits the second byte, while 126 becomes the marker 126
  // followed by 0x00 0x7e.
  if (len < 126) {
    out[h++] = static_cast<char>(masked | len);
  } else if (len <= 0xffff) {
    out[h++] = static_cast<char>(masked | 126);
    out[h++] = static_cast<char>(len >> 8);
    out[h++] = static_cast<char>(len & 0xff);
  } else {
    out[h++] = static_cast<char>(masked | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[h++] = static_cast<char>((len >> shift) & 0xff);
  }
  if (key) {
    std::memcpy(out + h, key, 4);
    h += 4;
  }
  return h;
}

std::string ws_close_payload(std::uint16_t code, std::string_view reason) {
  if (code == 0) return {};
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  p.append(reason.substr(0, 123));
  return p;
}

std::size_t ws_mask_copy(char* dst, std::string_view src, const unsigned char* key, std::size_t phase) {
  const char* s = src.data();
  std::size_t n = src.size();
  // `phase` indexes the key directly, so it must be 0 to 3.
  for (; n > 0 && phase != 0; --n, phase = (phase + 1) & 3) *dst++ = static_cast<char>(*s++ ^ key[phase]);
  // Once the key lines up: 64 bytes at a time in 16-byte vectors (SSE2 on every x86-64, NEON
  // on ARM), then eight bytes at a time.
  std::uint64_t k8;
  // Copying the key twice in memory order makes the word XOR match the bytewise one on either byte
  // order.
  std::memcpy(&k8, key, 4);
  std::memcpy(reinterpret_cast<char*>(&k8) + 4, key, 4);
  using Vec = std::uint64_t __attribute__((vector_size(16)));
  const Vec k16 = {k8, k8};
  // Blocks of 64 and 8 are multiples of the key length, so the phase stays 0 through both loops.
  for (; n >= 64; n -= 64, s += 64, dst += 64) {
    Vec a, b, c, d;
    std::memcpy(&a, s, 16);
    std::memcpy(&b, s + 16, 16);
    std::memcpy(&c, s + 32, 16);
    std::memcpy(&d, s + 48, 16);
    a ^= k16;
    b ^= k16;
    c ^= k16;
    d ^= k16;
    std::memcpy(dst, &a, 16);
    std::memcpy(dst + 16, &b, 16);
    std::memcpy(dst + 32, &c, 16);
    std::memcpy(dst + 48, &d, 16);
  }
  for (; n >= 8; n -= 8, s += 8, dst += 8) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    w ^= k8;
    std::memcpy(dst, &w, 8);
  }
  for (; n > 0; --n, phase = (phase + 1) & 3) *dst++ = static_cast<char>(*s++ ^ key[phase]);
  return phase;
}

}  // namespace encoding
