// Parsing one JSON text into a value, with the exact refusal texts and positions that the
// desktop and the logs see ("trailing characters at line 1 column 4").
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Arrays and objects nest at most this deep; deeper text is refused with
// "recursion limit exceeded", so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 128;

struct ParseError {
  std::string message;     // without the position
  std::size_t line = 0;    // from 1; 0 when the refusal carries no position
  std::size_t column = 0;  // bytes of that line up to and including where reading stopped

  // "<message> at line L column C", or the bare message when there is no position.
  std::string to_string() const;
};

// The text must hold exactly one value with only JSON white space around it. Numbers become
// u64 (0 to 2^64-1), i64 (negative down to -2^63) or f64 (anything with a fraction or an
// exponent, "-0", and integers beyond both ranges). A key repeated in one object keeps its
// first place and its last value. Strings must be valid UTF-8.
std::expected<Value, ParseError> parse(std::string_view text);

// Whether the text holds one JSON value in valid UTF-8 with only white space around it, checked
// without building the value. Unlike parse() it judges neither the depth of nesting nor
// escapes of lone surrogates.
bool well_formed(std::string_view text);

}  // namespace json
