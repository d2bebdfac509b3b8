// The content test for private keys: a PEM private-key opener in the first bytes of a file.
#pragma once

#include <cstddef>
#include <string_view>

namespace zv_filter {

// How many leading bytes of a file the content tests read: this one, and the one that takes a
// file with a NUL among them for binary.
inline constexpr std::size_t kHeadBytes = 8192;

// True when the first 8,192 bytes hold "-----BEGIN PRIVATE KEY-----" or the form with one
// word before the label ("RSA", "EC", "OPENSSH", "ENCRYPTED", ...), the whole line inside.
bool has_private_key_marker(std::string_view head);

}  // namespace zv_filter
