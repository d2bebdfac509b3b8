// The head of a PNG file built by hand: the signature and an IHDR chunk claiming any size, for
// tests of decoder limits that must refuse an image from its header alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// A PNG whose IHDR claims `w` × `h` pixels (8-bit RGBA), followed by `body`.
std::string png_header(std::uint32_t w, std::uint32_t h, const std::string& body = "");

// A PNG of `w` × `h` pixels of one RGBA colour, deflated row by row (a picture of hundreds of
// megabytes of pixels takes a few hundred kilobytes), followed by `pad` zero bytes.
std::string png_flat(std::uint32_t w, std::uint32_t h, std::uint32_t rgba, std::size_t pad = 0);

// The same picture after `chunks` compressed text chunks, each inflating to `inflated` bytes.
std::string png_flat_with_text(std::uint32_t w, std::uint32_t h, std::uint32_t rgba, int chunks, std::size_t inflated);

}  // namespace testing_support
