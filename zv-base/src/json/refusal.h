// The refusal texts of the strict record reader ("invalid type: …, expected …" and the others)
// and the texts that name the value that was found. They reach the desktop verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// What was found, as refusals name it: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"a\\\"b\"", "sequence", "map".
std::string found_text(const Value& v);
std::string found_string(std::string_view s);
std::string found_float(double d);
std::string found_unsigned(std::uint64_t n);
std::string found_signed(std::int64_t n);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

// "struct X with N elements" ("1 element" for one key): the expected text of a short array.
std::string struct_with_elements(std::string_view name, std::size_t n);

}  // namespace json
