// Members of a received live frame read leniently: a missing member or one of another type
// reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace sync_live {

inline std::optional<std::string> opt_str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

// Empty when absent.
inline std::string str_of(const json::Object& o, std::string_view key) { return opt_str(o, key).value_or(""); }

inline std::optional<std::uint64_t> u64_opt(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_u64() ? std::optional<std::uint64_t>(v->as_u64()) : std::nullopt;
}

}  // namespace sync_live
