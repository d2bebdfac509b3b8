// The user named by an access token: its "sub" claim, read without checking the signature
// (it only names the user for this program's own records).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvick {

std::optional<std::string> jwt_sub(std::string_view token);

}  // namespace zorvick
