// Moving a session between machines: the old working-directory prefix inside transcript text
// becomes the new one, only where it stands as a whole path token.
#pragma once

#include <string>
#include <string_view>

namespace zv_session_format::rewrite {

// Trailing "/" and "\" of both prefixes are ignored; an empty or unchanged old prefix leaves the
// text alone. With `json`, both prefixes are matched and written in their JSON-string-escaped
// form. An occurrence is replaced only when neither neighbour is a letter or digit (Unicode
// included), "-", "." or "_".
std::string rewrite_prefix(std::string_view text, std::string_view old_prefix, std::string_view new_prefix, bool json);

}  // namespace zv_session_format::rewrite
