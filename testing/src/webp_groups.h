// A lossless WebP built bit by bit whose image is split among many prefix-code groups, each
// group's codes a single symbol: a valid picture (all black, transparent) of any size that
// makes the decoder build tables for every group it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// `w` × `h` pixels, blocks of 4 × 4 taking groups 0, 1, … `groups` - 1 in turn, a colour
// cache of `cache_bits` (0 for none), and `pad` zero bytes after the stream inside its chunk.
std::string webp_lossless_groups(std::uint32_t w, std::uint32_t h, std::uint32_t groups, int cache_bits,
                                 std::size_t pad = 0);

}  // namespace testing_support
