// Turns bytes from the outside (program output, proc paths, proxy answers) into valid UTF-8,
// replacing every ill-formed sequence with U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string utf8_lossy(std::string_view bytes);

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace platform
