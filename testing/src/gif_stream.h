// GIF files built by hand for tests of the image decoder: frames of any size in any screen,
// written as short LZW streams (a frame of one colour takes a few hundred kilobytes even at
// the largest size a decoder accepts), so hostile files need not be checked in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct GifFrame {
  std::uint16_t left = 0, top = 0, width = 1, height = 1;
  bool interlace = false;
  // Colour indices row by row in display order (0 black, 1 red, 2 green, 3 blue); empty for a
  // frame that is red all over.
  std::vector<std::uint8_t> pixels;
};

// A GIF89a of a `width` × `height` screen with a four-colour table, a comment of `comment`
// bytes before the first frame (to make a file large without making its frames so), the
// frames and the trailer.
std::string gif_of(std::uint16_t width, std::uint16_t height, const std::vector<GifFrame>& frames,
                   std::size_t comment = 0);

}  // namespace testing_support
