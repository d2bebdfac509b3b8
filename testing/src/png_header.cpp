// The head of a PNG file built by hand, its chunk checksum from zlib.

#include "png_header.h"

#include <zlib.h>

namespace testing_support {

std::string png_header(std::uint32_t w, std::uint32_t h, const std::string& body) {
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>(v >> s);
  }
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
  std::string out("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12);
  out += ihdr;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(crc >> s);
  return out + body;
}

}  // namespace testing_support
