// Compact JSON text of a value: what the helper puts on standard output, in the store and on
// its connections. Keys stay in the object's order; no white space between tokens.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Appends the compact text of `v` to `out`. Floats that are not finite (only possible in values
// built by hand) are written as null, since JSON has no text for them.
void write(const Value& v, std::string& out);
std::string to_string(const Value& v);
// The same with two spaces per level, one member or element per line and ": " after keys; empty
// arrays and objects stay [] and {}; no line break at the end.
std::string to_indented_string(const Value& v);

// Appends `s` as a JSON string: a backslash before `"` and `\`, \b \f \n \r \t for those
// controls, \u00xx (lower-case hex) for the other controls below 0x20, every other byte as is.
void write_string(std::string_view s, std::string& out);

// Appends the shortest decimal text that reads back as `d`: "1.5", a whole number with ".0"
// ("5.0", "100000.0"), and exponent form once the number has more than 16 integer digits or
// starts beyond four zeros after the point ("1e16", "1.5e-7", "1e300"). Non-finite values give
// "NaN", "inf" and "-inf" (used only in refusal texts).
void write_f64(double d, std::string& out);

}  // namespace json
