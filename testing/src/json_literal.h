// The value of a JSON text a test wrote itself: a text that does not parse fails the test
// (and reads as null) instead of being dereferenced as a value it never became.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/parse.h"

namespace testing_support {

inline json::Value json_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "not JSON (" << v.error().to_string() << "): " << text;
    return json::Value();
  }
  return std::move(*v);
}

}  // namespace testing_support
