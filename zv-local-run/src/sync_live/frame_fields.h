// Members of a received live frame read leniently: a missing member or one of another type
// reads as absent. Under these names for the frames' older readers; new code reads through
// json/members.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/members.h"

namespace sync_live {

inline std::optional<std::string> opt_str(const json::Object& o, std::string_view key) {
  const std::string* s = json::string_member(o, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Empty when absent.
inline std::string str_of(const json::Object& o, std::string_view key) { return json::string_or(o, key); }

inline std::optional<std::uint64_t> u64_opt(const json::Object& o, std::string_view key) {
  return json::u64_member(o, key);
}

}  // namespace sync_live
