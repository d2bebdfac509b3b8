// How a path is shown to a person: the home folder as "~".
#pragma once

#include <string>
#include <string_view>

namespace remote {

// "~" for the home folder itself, "~/rest" below it (a trailing "/" of the home ignored);
// any other path unchanged.
std::string display_path(std::string_view path, std::string_view home);

}  // namespace remote
