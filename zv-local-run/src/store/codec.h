// How a value type is written to and read from the store's JSON text. Any kind the strict
// reader knows (texts, flags, integers, lists, maps, records, json::Value) works as it is;
// a type with other needs specialises Codec.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>

#include "json/object_builder.h"
#include "json/record.h"
#include "json/write.h"

namespace store {

template <class T>
struct Codec {
  // The compact text. A record whose serialize() already gives its stored text is taken as
  // it is; wrapping that text again would store a JSON string instead of the record.
  static std::string encode(const T& v) {
    if constexpr (requires { { v.serialize() } -> std::same_as<std::string>; }) {
      return v.serialize();
    } else {
      return json::to_string(json::to_value(v));
    }
  }

  // Read straight from the stored text: exactly one value with only white space around it,
  // of T's shape; the refusal carries the reader's message and position. A record with a
  // reader of its own is read by that reader, so the store and its other callers agree.
  static std::expected<T, std::string> decode(std::string_view text) {
    if constexpr (requires { { T::from_json_text(text) } -> std::same_as<std::expected<T, json::ReadError>>; }) {
      auto read = T::from_json_text(text);
      if (!read) return std::unexpected(read.error().to_string());
      return std::move(*read);
    } else {
      return json::read_text<T>(text);
    }
  }
};

}  // namespace store
