// The short label under which the desktop shows a folder's local path: its last two components.
#pragma once

#include <string>
#include <string_view>

namespace devices {

// Splits at both "/" and "\", drops empty pieces and joins the last two with "/"; one piece
// gives that piece, none the empty string.
std::string path_label(std::string_view path);

}  // namespace devices
