// Base64 writer and the two strict readers.

#include "encoding/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace {

// Turns bytes into padded base64 text and reads it back in two alphabets. Both readers share one
// digit loop and differ in the two characters passed for values 62 and 63, and in padding: the
// standard reader strips "=" first, while the URL reader passes its text on whole, so an "=" there
// is refused as a bad character.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

// Decodes the digits of `s` (no padding); the offset of the first bad character, or
// npos-like -1 for stray bits, as the error.
std::expected<std::string, std::ptrdiff_t> decode_digits(std::string_view s, char c62, char c63) {
  // The accumulator is never cleared: old bits shift out at the top, and only its lowest `bits`
  // bits are still unread.
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = digit(s[i], c62, c63);
    if (v < 0) return std::unexpected(static_cast<std::ptrdiff_t>(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left mean a lone last character; two or four left must be zero, so each byte string
  // has one spelling. "QQ" leaves 0000 and gives "A", but "QR" leaves 0001 and is refused.
  if (bits >= 6 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) return std::unexpected(-1);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned step, bytes from 0x80 up would sign-extend and overwrite their neighbours
  // in the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += kStandard[(n >> 6) & 63];
    out += kStandard[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += rest == 2 ? kStandard[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("length {} is not a multiple of 4", text.size()));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" are cut, so "A===" leaves "A=" and fails at offset 1.
  auto digits = text.substr(0, text.size() - pad);
  auto r = decode_digits(digits, '+', '/');
  if (!r) {
    if (r.error() < 0) return std::unexpected("invalid last symbol");
    return std::unexpected(fmt::format("invalid byte at offset {}", r.error()));
  }
  return std::move(*r);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto r = decode_digits(text, '-', '_');
  if (!r) return std::nullopt;
  return std::move(*r);
}
