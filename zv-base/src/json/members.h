// Lenient reads of one member of what a peer sent: a member that is missing, of another kind, or
// asked of a value that is no object reads as absent. Strict records go through json/record.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// The member when it is a string; nullptr otherwise.
inline const std::string* string_member(const Object& o, std::string_view key) {
  const Value* m = o.find(key);
  return m ? m->if_string() : nullptr;
}
inline const std::string* string_member(const Value& v, std::string_view key) {
  const Object* o = v.if_object();
  return o ? string_member(*o, key) : nullptr;
}

// The member's text when it is a string; `fallback` otherwise.
inline std::string string_or(const Object& o, std::string_view key, std::string_view fallback = {}) {
  const std::string* s = string_member(o, key);
  return s ? *s : std::string(fallback);
}
inline std::string string_or(const Value& v, std::string_view key, std::string_view fallback = {}) {
  const std::string* s = string_member(v, key);
  return s ? *s : std::string(fallback);
}

// The member when it is a non-negative integer.
inline std::optional<std::uint64_t> u64_member(const Object& o, std::string_view key) {
  const Value* m = o.find(key);
  return m && m->is_u64() ? std::optional<std::uint64_t>(m->as_u64()) : std::nullopt;
}
inline std::optional<std::uint64_t> u64_member(const Value& v, std::string_view key) {
  const Object* o = v.if_object();
  return o ? u64_member(*o, key) : std::nullopt;
}

// The member when it is an integer above zero: a peer's limit or interval, where 0 sets none.
inline std::optional<std::uint64_t> positive_member(const Object& o, std::string_view key) {
  const std::optional<std::uint64_t> v = u64_member(o, key);
  return v && *v > 0 ? v : std::nullopt;
}
inline std::optional<std::uint64_t> positive_member(const Value& v, std::string_view key) {
  const Object* o = v.if_object();
  return o ? positive_member(*o, key) : std::nullopt;
}

// Whether the member is the boolean true.
inline bool true_member(const Object& o, std::string_view key) {
  const Value* m = o.find(key);
  return m && m->is_bool() && m->as_bool();
}
inline bool true_member(const Value& v, std::string_view key) {
  const Object* o = v.if_object();
  return o && true_member(*o, key);
}

}  // namespace json
