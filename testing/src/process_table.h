// What the tests see of this computer's processes from outside any sandbox or namespace.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// How many processes run "sleep <marker>" right now.
std::size_t sleeping(const std::string& marker);
// How many processes have `text` in their command line (its words joined by spaces).
std::size_t running_with(const std::string& text);

}  // namespace testing_support
