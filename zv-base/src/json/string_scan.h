// The scan that both the parser and the writer make over string bytes: the next byte that a
// JSON string cannot hold as it is.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

// The first byte from `p` on that is a quote, a backslash or a control byte (below 0x20), or
// `end` when there is none; `high` is set when a byte passed over has its top bit set (is part
// of a multi-byte UTF-8 sequence), and is left as it was otherwise.
inline const char* find_special(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1f);
  unsigned tops = 0;
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is at most 0x1f (unsigned) when the larger of it and 0x1f is 0x1f.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, control_top), control_top);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(special));
    const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (found != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(found));
      tops |= top & ((1u << at) - 1);
      if (tops != 0) high = true;
      return p + at;
    }
    tops |= top;
    p += 16;
  }
  if (tops != 0) high = true;
#else
  // Eight bytes at a time: a word holds a special byte when one of its bytes equals a quote or
  // a backslash or is below 0x20.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t q = x ^ (kOnes * '"');
    const std::uint64_t b = x ^ (kOnes * '\\');
    const std::uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((x - kOnes * 0x20) & ~x);
    if ((special & kHigh) != 0) break;
    if ((x & kHigh) != 0) high = true;
    p += 8;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) high = true;
  }
  return end;
}

}  // namespace json::detail
