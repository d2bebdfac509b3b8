// Lower-case hexadecimal text of bytes.

#include "encoding/hex_lower.h"

// Writes two digits per byte into a string sized beforehand; the unsigned loop variable keeps the
// table index within 0 to 15.
std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  std::size_t o = 0;
  for (unsigned char b : bytes) {
    out[o++] = kDigits[b >> 4];
    out[o++] = kDigits[b & 0x0f];
  }
  return out;
}
