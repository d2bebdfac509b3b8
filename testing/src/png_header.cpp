// The head of a PNG file built by hand, its chunk checksum from zlib.

#include "png_header.h"

#include <zlib.h>

namespace testing_support {

// Builds PNG bytes in memory: a signature and IHDR first, then optional text chunks, the pixel
// data and IEND appended to the same string. Each chunk is a length, a type with its data, and a
// checksum over type and data but not the length.
std::string png_header(std::uint32_t w, std::uint32_t h, const std::string& body) {
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>(v >> s);
  }
  // The explicit length keeps the zero bytes, at which a plain C string would end. IHDR's data is
  // then 4 + 4 + 5 = 13 bytes, the 0x0d written below.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
  std::string out("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12);
  out += ihdr;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(crc >> s);
  return out + body;
}

namespace {

// The string must start with the four-byte type, which the length leaves out: "IEND" alone gives
// length 0.
void chunk(std::string& out, const std::string& type_and_data) {
  const auto n = static_cast<std::uint32_t>(type_and_data.size() - 4);
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  out += type_and_data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size()));
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(crc >> s);
}

}  // namespace

namespace {

std::string deflated(const std::string& data) {
  // compress2 takes n as the room available and sets it to the bytes written, so the string is cut
  // to n afterwards.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
  out.resize(n);
  return out;
}

// The IDAT chunk of a flat picture.
void flat_idat(std::string& out, std::uint32_t w, std::uint32_t h, std::uint32_t rgba) {
  std::string row(1 + std::size_t{w} * 4, '\0');  // filter byte 0, then the pixels
  for (std::size_t x = 0; x < w; ++x) {
    // Red comes from the top byte: 0x11223344 is stored as 11 22 33 44.
    for (int c = 0; c < 4; ++c) row[1 + x * 4 + c] = static_cast<char>(rgba >> (24 - 8 * c));
  }
  z_stream z{};
  deflateInit(&z, Z_BEST_SPEED);
  std::string idat = "IDAT";
  std::string buf(1 << 16, '\0');
  // One pass more than there are rows: for h = 2, passes 0 and 1 feed the same row and pass 2
  // feeds nothing but ends the stream with Z_FINISH.
  for (std::uint32_t y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A full output buffer may mean that deflate holds more, so it runs again until some room is
    // left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(buf, 0, buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk(out, idat);
}

}  // namespace

std::string png_flat(std::uint32_t w, std::uint32_t h, std::uint32_t rgba, std::size_t pad) {
  std::string out = png_header(w, h);
  flat_idat(out, w, h, rgba);
  chunk(out, "IEND");
  return out + std::string(pad, '\0');
}

std::string png_flat_with_text(std::uint32_t w, std::uint32_t h, std::uint32_t rgba, int chunks, std::size_t inflated) {
  std::string out = png_header(w, h);
  // The keyword ends at the first zero byte; the second names the compression method, and the zlib
  // stream follows.
  const std::string text = std::string("zTXt") + "Comment" + '\0' + '\0' + deflated(std::string(inflated, 'a'));
  for (int i = 0; i < chunks; ++i) chunk(out, text);
  flat_idat(out, w, h, rgba);
  chunk(out, "IEND");
  return out;
}

}  // namespace testing_support
