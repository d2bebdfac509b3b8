// The codecs of the plain JSON kinds that users keep directly under their keys: flags, texts,
// signed and unsigned integers and lists of texts.

#include "store/codec.h"

#include "json/parse.h"
#include "json/refusal.h"
#include "json/write.h"

namespace store {

namespace {

// Returns the bare unexpected, which converts to the result type of each decoder whatever its
// value type is.
std::unexpected<std::string> invalid_type(const json::Value& v, std::string_view expected) {
  return std::unexpected(json::invalid_type(json::found_text(v), expected));
}

}  // namespace

namespace codec_detail {

// Flattens the parser's error to text here, so that the decoders can pass it on as their own error
// unchanged.
std::expected<json::Value, std::string> parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}

std::string write(const json::Value& value) { return json::to_string(value); }

}  // namespace codec_detail

// The result type allows an error, but this encoder, like the others here, returns only the
// written text.
std::expected<std::string, std::string> Codec<bool>::encode(bool v) {
  return codec_detail::write(json::Value(v));
}

std::expected<bool, std::string> Codec<bool>::decode(std::string_view text) {
  auto v = codec_detail::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_bool()) return invalid_type(*v, "a boolean");
  return v->as_bool();
}

std::expected<std::string, std::string> Codec<std::string>::encode(const std::string& v) {
  return codec_detail::write(json::Value(v));
}

std::expected<std::string, std::string> Codec<std::string>::decode(std::string_view text) {
  auto v = codec_detail::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_string()) return invalid_type(*v, "a string");
  // The parsed value is local and about to go, so its string is moved out and not copied.
  return std::move(v->as_string());
}

std::expected<std::string, std::string> Codec<std::int64_t>::encode(std::int64_t v) {
  return codec_detail::write(json::Value::i64(v));
}

// The parsed number may be held as signed or unsigned, and both are accepted when the value fits.
std::expected<std::int64_t, std::string> Codec<std::int64_t>::decode(std::string_view text) {
  auto v = codec_detail::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64()) {
    // Checked before the cast, which would otherwise turn a large value negative:
    // 9223372036854775807 passes, 9223372036854775808 is refused. The error is about the value,
    // since the type was an integer.
    if (v->as_u64() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(json::invalid_value(json::found_unsigned(v->as_u64()), "i64"));
    }
    return static_cast<std::int64_t>(v->as_u64());
  }
  return invalid_type(*v, "i64");
}

std::expected<std::string, std::string> Codec<std::uint64_t>::encode(std::uint64_t v) {
  return codec_detail::write(json::Value::u64(v));
}

// Unlike the signed decoder, this one converts nothing: a number held as signed is refused
// whatever its value. It therefore depends on the parser holding non-negative integers as
// unsigned.
std::expected<std::uint64_t, std::string> Codec<std::uint64_t>::decode(std::string_view text) {
  auto v = codec_detail::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_u64()) return v->as_u64();
  if (v->is_i64()) {
    // Reported as a wrong value and not a wrong type, so the message can show the number that was
    // found.
    return std::unexpected(json::invalid_value(json::found_signed(v->as_i64()), "u64"));
  }
  return invalid_type(*v, "u64");
}

// Element order is kept, and an empty list is written as an empty array, which decodes to an empty
// list again.
std::expected<std::string, std::string> Codec<std::vector<std::string>>::encode(
    const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const std::string& s : v) a.emplace_back(s);
  return codec_detail::write(json::Value(std::move(a)));
}

std::expected<std::vector<std::string>, std::string> Codec<std::vector<std::string>>::decode(
    std::string_view text) {
  auto v = codec_detail::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  // Taken by non-const reference so that each string can be moved out of the parsed array.
  for (json::Value& e : v->as_array()) {
    // A single element of another type fails the whole list, and the error describes that element,
    // not the array. What was collected so far is dropped.
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(std::move(e.as_string()));
  }
  return out;
}

}  // namespace store
