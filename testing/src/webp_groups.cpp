// The lossless WebP stream of webp_groups.h, written with the format's own bit order.

#include "webp_groups.h"

#include <vector>

namespace testing_support {

namespace {

class BitWriter {
 public:
  // The low `n` bits of `v`, lowest first.
  void put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bit((v >> i) & 1u);
  }
  // A prefix code's bits, first bit first.
  void code(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
  }
  std::string take() { return std::move(bytes_); }

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes_ += '\0';
    bytes_.back() = static_cast<char>(bytes_.back() | (b << used_));
    used_ = (used_ + 1) & 7;
  }
  std::string bytes_;
  int used_ = 0;
};

// A code of one symbol, which takes no bits to send.
void single(BitWriter& w, std::uint32_t symbol) {
  w.put(1, 1);  // given as it is
  w.put(0, 1);  // one symbol
  w.put(1, 1);  // of eight bits
  w.put(symbol, 8);
}

// All 256 literals at eight bits each (and nothing else of the alphabet), so that the symbol
// is its own code: the code-length code gives lengths 0 and 8 one bit each.
void all_literals(BitWriter& w, int alphabet) {
  w.put(0, 1);        // code lengths follow
  w.put(12 - 4, 4);   // twelve code-length lengths, up to that of length 8
  // In their order 17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8.
  for (int len : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}) w.put(static_cast<std::uint32_t>(len), 3);
  w.put(0, 1);  // every symbol's length is given
  for (int s = 0; s < alphabet; ++s) w.code(s < 256 ? 1 : 0, 1);  // length 8 is code 1, length 0 code 0
}

}  // namespace

std::string webp_lossless_groups(std::uint32_t width, std::uint32_t height, std::uint32_t groups, int cache_bits,
                                 std::size_t pad) {
  BitWriter w;
  w.put(0x2f, 8);
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(1, 1);  // alpha used
  w.put(0, 3);  // version
  w.put(0, 1);  // no transforms
  if (cache_bits > 0) {
    w.put(1, 1);
    w.put(static_cast<std::uint32_t>(cache_bits), 4);
  } else {
    w.put(0, 1);
  }
  w.put(1, 1);  // a group map
  w.put(0, 3);  // of blocks of 4 × 4
  const std::uint32_t mw = (width + 3) / 4, mh = (height + 3) / 4;
  // The map: no colour cache; green and red carry the group number; blue, alpha and the
  // distance are single symbols.
  w.put(0, 1);
  all_literals(w, 256 + 24);
  all_literals(w, 256);
  single(w, 0);
  single(w, 0);
  single(w, 0);
  for (std::uint32_t i = 0; i < mw * mh; ++i) {
    const std::uint32_t g = i % groups;
    w.code(g & 0xff, 8);
    w.code(g >> 8, 8);
  }
  // Each group's five codes: single symbols, black and transparent.
  for (std::uint32_t g = 0; g < groups; ++g) {
    for (int c = 0; c < 5; ++c) single(w, 0);
  }
  // The pixels themselves take no bits.
  std::string stream = w.take() + std::string(pad, '\0');
  if (stream.size() % 2 == 1) stream += '\0';
  auto le32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(stream.size())) + stream;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

}  // namespace testing_support
