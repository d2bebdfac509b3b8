// Lower-case hexadecimal text of bytes, the form in which digests are written everywhere.
#pragma once

#include <string>
#include <string_view>

// Two digits per byte, most significant nibble first; empty for no bytes.
std::string hex_lower(std::string_view bytes);
