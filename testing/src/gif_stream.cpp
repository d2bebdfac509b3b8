// The GIF writer of the tests: its LZW coder keeps the code width exactly as a decoder grows
// it, and codes a run of one colour by ever longer strings of it.

#include "gif_stream.h"

#include <algorithm>

namespace testing_support {
namespace {

constexpr int kMinCode = 2;  // four colours
constexpr int kClear = 1 << kMinCode, kEnd = kClear + 1;

class Lzw {
 public:
  Lzw() { clear(); }
  // Writes a code at the current width, then moves the width as a decoder does after reading it.
  void put(int code) {
    acc_ |= static_cast<std::uint64_t>(code) << bits_in_;
    bits_in_ += width_;
    while (bits_in_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      bits_in_ -= 8;
    }
    if (running_ < 4097 && ++running_ > (1 << width_) && width_ < 12) ++width_;
  }
  void clear() {
    put(kClear);
    width_ = kMinCode + 1;
    running_ = kEnd + 1;
    codes_ = 0;
  }
  // Pixels one code each, the table cleared long before it fills.
  void literal(std::uint8_t index) {
    if (++codes_ > 4000) {
      clear();
      codes_ = 1;
    }
    put(index);
  }
  // `n` pixels of colour `index`: after a clear the k-th code stands for k of them.
  void run(std::uint8_t index, std::uint64_t n) {
    if (codes_ != 0) clear();
    std::uint64_t len = 1;
    while (n > 0) {
      if (len > 4000) {
        clear();
        len = 1;
      }
      const std::uint64_t take = std::min(n, len);
      put(take == 1 ? index : kClear + static_cast<int>(take));
      n -= take;
      ++len;
    }
    codes_ = 1;  // the table is not fresh any more
  }
  std::string finish() {
    put(kEnd);
    if (bits_in_ > 0) out_.push_back(static_cast<char>(acc_ & 0xFF));
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int bits_in_ = 0;
  int width_ = kMinCode + 1;
  int running_ = kEnd + 1;
  int codes_ = 0;
};

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void blocks(std::string& out, const std::string& data) {
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out.push_back(static_cast<char>(n));
    out.append(data, at, n);
  }
  out.push_back('\0');
}

}  // namespace

std::string gif_of(std::uint16_t width, std::uint16_t height, const std::vector<GifFrame>& frames,
                   std::size_t comment) {
  std::string out = "GIF89a";
  le16(out, width);
  le16(out, height);
  out += std::string("\xF1\0\0", 3);  // a global table of four colours
  out += std::string("\0\0\0\xFF\0\0\0\xFF\0\0\0\xFF", 12);
  if (comment > 0) {
    out += "\x21\xFE";
    blocks(out, std::string(comment, 'c'));
  }
  for (const GifFrame& f : frames) {
    out.push_back('\x2C');
    le16(out, f.left);
    le16(out, f.top);
    le16(out, f.width);
    le16(out, f.height);
    out.push_back(f.interlace ? '\x40' : '\0');
    out.push_back(static_cast<char>(kMinCode));
    Lzw lzw;
    if (f.pixels.empty()) {
      lzw.run(1, std::uint64_t{f.width} * f.height);
    } else {
      std::vector<int> rows;
      if (f.interlace) {
        for (int pass = 0; pass < 4; ++pass) {
          static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
          for (int y = kStart[pass]; y < f.height; y += kStep[pass]) rows.push_back(y);
        }
      } else {
        for (int y = 0; y < f.height; ++y) rows.push_back(y);
      }
      for (int y : rows) {
        for (int x = 0; x < f.width; ++x) lzw.literal(f.pixels[static_cast<std::size_t>(y) * f.width + x]);
      }
    }
    blocks(out, lzw.finish());
  }
  out.push_back('\x3B');
  return out;
}

}  // namespace testing_support
