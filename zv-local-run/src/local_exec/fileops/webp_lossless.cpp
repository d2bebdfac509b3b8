// A walk over a lossless WebP stream up to the point where the decoder sizes its prefix-code
// tables: the transforms (whose small images are decoded and dropped), the colour cache and the
// image of group numbers. The decoder allocates one set of tables for every group up to the
// highest number that image holds, before it reads a single code of them.
#include "local_exec/fileops/webp_lossless.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace read_image {

namespace {

std::uint32_t le32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}

// Bits in the stream's order: the first bit is the lowest of the first byte.
class Bits {
 public:
  explicit Bits(std::string_view s) : s_(s), total_(s.size() * 8) {}
  // The next `n` bits (n <= 32) without taking them; zeros past the end.
  std::uint32_t peek(int n) const {
    std::uint64_t v = 0;
    const std::size_t byte = pos_ >> 3;
    const std::size_t avail = byte < s_.size() ? std::min<std::size_t>(8, s_.size() - byte) : 0;
    for (std::size_t i = 0; i < avail; ++i) v |= std::uint64_t(std::uint8_t(s_[byte + i])) << (8 * i);
    v >>= (pos_ & 7);
    return n == 0 ? 0 : static_cast<std::uint32_t>(v & ((std::uint64_t{1} << n) - 1));
  }
  void skip(int n) { pos_ += static_cast<std::size_t>(n); }
  std::uint32_t read(int n) {
    const std::uint32_t v = peek(n);
    skip(n);
    return v;
  }
  // Whether more bits were taken than the stream holds.
  bool past_end() const { return pos_ > total_; }

 private:
  std::string_view s_;
  std::size_t total_;
  std::size_t pos_ = 0;
};

// A canonical prefix code, looked up by its longest length's worth of bits at once.
class Code {
 public:
  // False for lengths that do not make a code the decoder accepts: none at all, or, with two
  // or more symbols, a code that is over-full or not full. One symbol of length 1 to 14 (the
  // rest 0 or 15) is a code of no bits, as in the decoder.
  bool build(const std::vector<int>& lengths, int alphabet) {
    std::array<int, 16> count{};
    for (int s = 0; s < alphabet; ++s) ++count[static_cast<std::size_t>(lengths[static_cast<std::size_t>(s)])];
    if (count[0] == alphabet) return false;
    int short_ones = 0;
    for (int l = 1; l < 15; ++l) short_ones += count[static_cast<std::size_t>(l)];
    if (short_ones == 1) {
      for (int s = 0; s < alphabet; ++s) {
        const int l = lengths[static_cast<std::size_t>(s)];
        if (l > 0 && l < 15) table_.assign(1, Entry{static_cast<std::uint16_t>(s), 0});
      }
      bits_ = 0;
      return true;
    }
    std::uint32_t kraft = 0;
    for (int l = 1; l <= 15; ++l) kraft += std::uint32_t(count[static_cast<std::size_t>(l)]) << (15 - l);
    if (kraft != (1u << 15)) return false;
    bits_ = 15;
    while (count[static_cast<std::size_t>(bits_)] == 0) --bits_;
    table_.assign(std::size_t{1} << bits_, Entry{});
    std::uint32_t code = 0;
    for (int l = 1; l <= bits_; ++l) {
      for (int s = 0; s < alphabet; ++s) {
        if (lengths[static_cast<std::size_t>(s)] != l) continue;
        // The code's first bit comes first in the stream: reversed, it indexes the table.
        std::uint32_t rev = 0;
        for (int b = 0; b < l; ++b) rev |= ((code >> b) & 1u) << (l - 1 - b);
        for (std::uint32_t k = rev; k < table_.size(); k += 1u << l) {
          table_[k] = Entry{static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(l)};
        }
        ++code;
      }
      code <<= 1;
    }
    return true;
  }
  int decode(Bits& br) const {
    const Entry e = table_[br.peek(bits_)];
    br.skip(e.len);
    return e.symbol;
  }

 private:
  struct Entry {
    std::uint16_t symbol = 0;
    std::uint8_t len = 0;
  };
  std::vector<Entry> table_;
  int bits_ = 0;
};

constexpr int kLiterals = 256, kLengthCodes = 24, kDistanceCodes = 40, kMaxCacheBits = 11;
constexpr std::array<int, 19> kCodeLengthOrder = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The 120 nearest neighbours a short distance code names, as (y << 4) | (8 - x).
constexpr std::array<std::uint8_t, 120> kCodeToPlane = {
    0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37, 0x39, 0x15, 0x1b,
    0x36, 0x3a, 0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b, 0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45,
    0x4b, 0x34, 0x3c, 0x03, 0x57, 0x59, 0x13, 0x1d, 0x56, 0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d,
    0x68, 0x02, 0x67, 0x69, 0x12, 0x1e, 0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e,
    0x78, 0x01, 0x77, 0x79, 0x53, 0x5d, 0x11, 0x1f, 0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b,
    0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41, 0x4f, 0x10, 0x20, 0x62, 0x6e, 0x30, 0x73, 0x7d,
    0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};

// Table entries of one group's five codes in the decoder, by colour-cache size.
std::uint64_t group_table_entries(int cache_bits) {
  return 630 * 3 + 410 + 654 + (cache_bits > 0 ? std::uint64_t{1} << cache_bits : 0);
}
// Each table entry, and each group's own record with its packed table, in the decoder.
constexpr std::uint64_t kEntryBytes = 4, kGroupBytes = 640;

std::uint32_t subsample(std::uint32_t size, int bits) { return (size + (1u << bits) - 1) >> bits; }

class Walk {
 public:
  Walk(std::string_view s, const std::function<bool()>& halt) : br_(s), halt_(halt) {}

  // The main image's stream: transforms, colour cache, group image. Returns what the decoder
  // keeps of it beyond the pixels.
  std::expected<std::uint64_t, WalkFail> level0(std::uint32_t w, std::uint32_t h) {
    std::uint64_t kept = 0;
    unsigned seen = 0;
    while (br_.read(1)) {
      const unsigned type = br_.read(2);
      if (seen & (1u << type)) return fail();
      seen |= 1u << type;
      if (type == 0 || type == 1) {  // predictor, cross-colour: one value per block
        const int bits = static_cast<int>(br_.read(3)) + 2;
        auto block = sub_image(subsample(w, bits), subsample(h, bits));
        if (!block) return std::unexpected(block.error());
        kept += std::uint64_t{block->size()} * 4;
      } else if (type == 3) {  // colour indexing: the palette, then pixels bundled in a row
        const std::uint32_t colours = br_.read(8) + 1;
        const int bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
        auto palette = sub_image(colours, 1);
        if (!palette) return std::unexpected(palette.error());
        kept += 256 * 4;
        w = subsample(w, bits);
      }
      if (br_.past_end()) return fail();
    }
    auto cache_bits = read_cache_bits();
    if (!cache_bits) return std::unexpected(cache_bits.error());
    std::uint64_t groups = 1;
    if (br_.read(1)) {
      const int bits = static_cast<int>(br_.read(3)) + 2;
      auto map = sub_image(subsample(w, bits), subsample(h, bits));
      if (!map) return std::unexpected(map.error());
      std::uint32_t top = 0;
      for (std::uint32_t p : *map) top = std::max(top, (p >> 8) & 0xffffu);
      groups = std::uint64_t{top} + 1;
      // The map itself, and the decoder's renumbering of the groups it names.
      kept += std::uint64_t{map->size()} * 4 + groups * 4;
    }
    if (br_.past_end()) return fail();
    return kept + groups * (group_table_entries(*cache_bits) * kEntryBytes + kGroupBytes);
  }

  Bits& bits() { return br_; }

 private:
  static std::unexpected<WalkFail> fail() { return std::unexpected(WalkFail::Broken); }

  std::expected<int, WalkFail> read_cache_bits() {
    if (!br_.read(1)) return 0;
    const int bits = static_cast<int>(br_.read(4));
    if (bits < 1 || bits > kMaxCacheBits) return fail();
    return bits;
  }

  bool read_code(int alphabet, Code& code) {
    std::vector<int> lengths(static_cast<std::size_t>(std::max(alphabet, 256)), 0);
    if (br_.read(1)) {  // one or two symbols given as they are
      const int symbols = static_cast<int>(br_.read(1)) + 1;
      const int first_bits = br_.read(1) ? 8 : 1;
      lengths[br_.read(first_bits)] = 1;
      if (symbols == 2) lengths[br_.read(8)] = 1;
    } else if (!read_code_lengths(alphabet, lengths)) {
      return false;
    }
    return !br_.past_end() && code.build(lengths, alphabet);
  }

  bool read_code_lengths(int alphabet, std::vector<int>& lengths) {
    std::vector<int> cl(19, 0);
    const int given = static_cast<int>(br_.read(4)) + 4;
    for (int i = 0; i < given; ++i) cl[static_cast<std::size_t>(kCodeLengthOrder[static_cast<std::size_t>(i)])] = static_cast<int>(br_.read(3));
    Code lengths_code;
    if (!lengths_code.build(cl, 19)) return false;
    int max_symbol = alphabet;
    if (br_.read(1)) {
      const int nbits = 2 + 2 * static_cast<int>(br_.read(3));
      max_symbol = 2 + static_cast<int>(br_.read(nbits));
      if (max_symbol > alphabet) return false;
    }
    int prev = 8;
    for (int symbol = 0; symbol < alphabet;) {
      if (max_symbol-- == 0) break;
      if (br_.past_end()) return false;
      const int len = lengths_code.decode(br_);
      if (len < 16) {
        lengths[static_cast<std::size_t>(symbol++)] = len;
        if (len != 0) prev = len;
        continue;
      }
      static constexpr int kExtra[] = {2, 3, 7}, kOffset[] = {3, 3, 11};
      const int repeat = static_cast<int>(br_.read(kExtra[len - 16])) + kOffset[len - 16];
      if (symbol + repeat > alphabet) return false;
      std::fill_n(lengths.begin() + symbol, repeat, len == 16 ? prev : 0);
      symbol += repeat;
    }
    return true;
  }

  std::uint32_t copy_value(int symbol) {
    if (symbol < 4) return static_cast<std::uint32_t>(symbol) + 1;
    const int extra = (symbol - 2) >> 1;
    const std::uint32_t offset = std::uint32_t(2 + (symbol & 1)) << extra;
    return offset + br_.read(extra) + 1;
  }

  static std::uint64_t plane_distance(std::uint32_t width, std::uint32_t code) {
    if (code > kCodeToPlane.size()) return code - kCodeToPlane.size();
    const std::uint8_t c = kCodeToPlane[code - 1];
    const std::int64_t d = std::int64_t{c >> 4} * width + 8 - (c & 0xf);
    return d >= 1 ? static_cast<std::uint64_t>(d) : 1;
  }

  // A stream of one group without transforms (nor a group map), decoded whole: only its size matters for the
  // transforms, its values for the group map.
  std::expected<std::vector<std::uint32_t>, WalkFail> sub_image(std::uint32_t w, std::uint32_t h) {
    auto cache_bits = read_cache_bits();
    if (!cache_bits) return std::unexpected(cache_bits.error());
    const int cache_size = *cache_bits > 0 ? 1 << *cache_bits : 0;
    std::array<Code, 5> codes;  // green, red, blue, alpha, distance
    const int alphabets[] = {kLiterals + kLengthCodes + cache_size, kLiterals, kLiterals, kLiterals, kDistanceCodes};
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (!read_code(alphabets[i], codes[i])) return fail();
    }
    const std::size_t total = std::size_t{w} * h;
    std::vector<std::uint32_t> px(total);
    std::vector<std::uint32_t> cache(static_cast<std::size_t>(cache_size));
    std::size_t cached = 0;
    for (std::size_t i = 0; i < total;) {
      if ((i & 0xffff) == 0 && halt_()) return std::unexpected(WalkFail::Stopped);
      if (br_.past_end()) return fail();
      const int g = codes[0].decode(br_);
      if (g < kLiterals) {
        const std::uint32_t r = static_cast<std::uint32_t>(codes[1].decode(br_));
        const std::uint32_t b = static_cast<std::uint32_t>(codes[2].decode(br_));
        const std::uint32_t a = static_cast<std::uint32_t>(codes[3].decode(br_));
        px[i++] = (a << 24) | (r << 16) | (std::uint32_t(g) << 8) | b;
      } else if (g < kLiterals + kLengthCodes) {
        const std::uint32_t length = copy_value(g - kLiterals);
        const std::uint64_t dist = plane_distance(w, copy_value(codes[4].decode(br_)));
        if (br_.past_end() || dist > i || length > total - i) return fail();
        for (std::uint32_t k = 0; k < length; ++k, ++i) px[i] = px[i - dist];
      } else {
        for (; cached < i; ++cached) cache[(0x1e35a7bdu * px[cached]) >> (32 - *cache_bits)] = px[cached];
        px[i++] = cache[static_cast<std::size_t>(g - kLiterals - kLengthCodes)];
      }
    }
    if (br_.past_end()) return fail();
    return px;
  }

  Bits br_;
  const std::function<bool()>& halt_;
};

}  // namespace

std::optional<WebpLossless> webp_lossless_streams(std::string_view file) {
  if (file.size() < 12) return std::nullopt;
  const std::size_t end = std::min<std::uint64_t>(file.size(), std::uint64_t{le32(file, 4)} + 8);
  WebpLossless found;
  for (std::size_t at = 12; at + 8 <= end;) {
    const std::string_view tag = file.substr(at, 4);
    const std::uint64_t size = le32(file, at + 4);
    const std::string_view data = file.substr(at + 8, static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at - 8)));
    if (tag == "VP8L") found.image = data;
    if (tag == "ALPH" && !data.empty() && (std::uint8_t(data[0]) & 3) == 1) found.alpha = data.substr(1);
    at += 8 + static_cast<std::size_t>(std::min<std::uint64_t>(size + (size & 1), end));
  }
  return found;
}

std::expected<std::uint64_t, WalkFail> lossless_stream_bytes(std::string_view stream, bool with_header,
                                                             std::uint32_t width, std::uint32_t height,
                                                             const std::function<bool()>& halt) {
  Walk walk(stream, halt);
  if (with_header) {
    if (stream.size() < 5 || std::uint8_t(stream[0]) != 0x2f) return std::unexpected(WalkFail::Broken);
    Bits& br = walk.bits();
    br.skip(8);
    const std::uint32_t w = br.read(14) + 1, h = br.read(14) + 1;
    br.skip(1);
    // The walk's reservation was sized by the size the file announced.
    if (br.read(3) != 0 || (width != 0 && (w != width || h != height))) return std::unexpected(WalkFail::Broken);
    width = w;
    height = h;
  }
  return walk.level0(width, height);
}

std::uint64_t lossless_walk_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{subsample(width, 2)} * subsample(height, 2) * 4 + (2u << 20);
}

}  // namespace read_image
