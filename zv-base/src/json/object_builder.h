// Building the JSON object of a record for writing: keys in declared order, and the usual
// ways of writing an absent value (left out, or null) chosen key by key.
//
//   json::Value Attachment::serialize() const {
//     return json::ObjectBuilder(4)
//         .add("kind", kind)
//         .add("ref", ref)
//         .add_or_omit("name", name)     // left out when none
//         .add_or_null("size", size)     // null when none
//         .take();
//   }
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace json {

// The JSON value of one of the reader's kinds: strings, paths, booleans, integers (negative
// ones as i64, others as u64), floats, lists, string maps, optionals (none as null), values,
// enumeration words, and records with a serialize() member.
template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return Value(v.string());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (detail::IntegerType<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<long long>(v));
    } else {
      return Value::u64(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::f64(static_cast<double>(v));
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? to_value(*v) : Value();
  } else if constexpr (detail::is_vector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return a;
  } else if constexpr (detail::is_string_map<T>::value) {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.push_back(k, to_value(e));
    return o;
  } else if constexpr (detail::WordType<T>) {
    return Value(std::string(word(v)));
  } else if constexpr (requires { { v.serialize() } -> std::convertible_to<Value>; }) {
    return v.serialize();
  } else {
    static_assert(!sizeof(T), "no JSON form for this type: give it a serialize() member");
  }
}

class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected_keys = 0) { o_.reserve(expected_keys); }

  // Always written.
  template <class T>
  ObjectBuilder& add(std::string_view key, const T& v) {
    o_.push_back(std::string(key), to_value(v));
    return *this;
  }
  ObjectBuilder& add(std::string_view key, Value v) {
    o_.push_back(std::string(key), std::move(v));
    return *this;
  }
  // Left out when none.
  template <class T>
  ObjectBuilder& add_or_omit(std::string_view key, const std::optional<T>& v) {
    if (v) add(key, *v);
    return *this;
  }
  // Written as null when none.
  template <class T>
  ObjectBuilder& add_or_null(std::string_view key, const std::optional<T>& v) {
    if (v) {
      add(key, *v);
    } else {
      o_.push_back(std::string(key), Value());
    }
    return *this;
  }
  // Left out when empty (lists, maps, strings).
  template <class T>
  ObjectBuilder& add_nonempty(std::string_view key, const T& v) {
    if (!v.empty()) add(key, v);
    return *this;
  }
  // Left out when false.
  ObjectBuilder& add_if_true(std::string_view key, bool v) {
    if (v) o_.push_back(std::string(key), Value(true));
    return *this;
  }

  Value take() { return Value(std::move(o_)); }
  Object take_object() { return std::move(o_); }

 private:
  Object o_;
};

}  // namespace json
