// Base64 in the two forms the program meets: the standard alphabet with "=" padding (file
// contents, basic credentials) and the URL alphabet without padding (token segments).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Standard alphabet ("+", "/"), padded with "=" to a multiple of 4.
std::string base64_encode(std::string_view bytes);

// Standard alphabet, canonical padding only: the length a multiple of 4, "=" only as the last
// one or two characters, and no stray bits in the last group. The error says what was wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL alphabet ("-", "_") without padding; a single leftover character or stray bits fail.
std::optional<std::string> base64url_decode(std::string_view text);
