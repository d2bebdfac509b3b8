// An access-token answer: the token and its lifetime in seconds. Only read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "json/record.h"

namespace zorvick {

struct TokenPair {
  std::string access_token;
  std::uint64_t expires_in = 0;

  static std::expected<TokenPair, std::string> from_value(const json::Value& v) {
    return json::read<TokenPair>(v);
  }
};

inline auto json_record(json::tag<TokenPair>) {
  return json::record("TokenPair", json::required("access_token", &TokenPair::access_token),
                      json::required("expires_in", &TokenPair::expires_in));
}

}  // namespace zorvick
