// The head of a PNG file built by hand: the signature and an IHDR chunk claiming any size, for
// tests of decoder limits that must refuse an image from its header alone.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// A PNG whose IHDR claims `w` × `h` pixels (8-bit RGBA), followed by `body`.
std::string png_header(std::uint32_t w, std::uint32_t h, const std::string& body = "");

}  // namespace testing_support
