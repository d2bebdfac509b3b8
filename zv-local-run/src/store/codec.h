// How a value type is written to and read from the store's JSON text. The store knows no key
// and no type; each user's type gets a Codec, the plain JSON kinds are given here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace store {

// encode: the compact JSON text of a value, or the writer's failure.
// decode: the value of a stored text; trailing text other than white space, a syntax error or
// a value of another shape is a failure with the reader's message.
template <class T>
struct Codec;

namespace codec_detail {
std::expected<json::Value, std::string> parse(std::string_view text);
std::string write(const json::Value& value);
}  // namespace codec_detail

template <>
struct Codec<json::Value> {
  static std::expected<std::string, std::string> encode(const json::Value& v) {
    return codec_detail::write(v);
  }
  static std::expected<json::Value, std::string> decode(std::string_view text) {
    return codec_detail::parse(text);
  }
};

template <>
struct Codec<bool> {
  static std::expected<std::string, std::string> encode(bool v);
  static std::expected<bool, std::string> decode(std::string_view text);
};

template <>
struct Codec<std::string> {
  static std::expected<std::string, std::string> encode(const std::string& v);
  static std::expected<std::string, std::string> decode(std::string_view text);
};

template <>
struct Codec<std::int64_t> {
  static std::expected<std::string, std::string> encode(std::int64_t v);
  static std::expected<std::int64_t, std::string> decode(std::string_view text);
};

template <>
struct Codec<std::uint64_t> {
  static std::expected<std::string, std::string> encode(std::uint64_t v);
  static std::expected<std::uint64_t, std::string> decode(std::string_view text);
};

template <>
struct Codec<std::vector<std::string>> {
  static std::expected<std::string, std::string> encode(const std::vector<std::string>& v);
  static std::expected<std::vector<std::string>, std::string> decode(std::string_view text);
};

}  // namespace store
