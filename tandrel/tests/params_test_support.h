// Reading params the way a handler does, for the params tables: "ok" or the error's message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json_literal.h"
#include "params/parse_params.h"

namespace params_test {

// "absent" stands for a request without "params", which the handler sees as {}.
inline json::Value params_of(const std::string& text) {
  if (text == "absent") return json::Object{};
  return testing_support::json_of(text);
}

template <class P>
std::string outcome(const std::string& text) {
  json::Value params = params_of(text);
  json::Value before = params;
  auto r = tandrel::parse_params<P>(params);
  EXPECT_EQ(params, before);  // read, never changed
  if (r) return "ok";
  EXPECT_EQ(r.error().code, "INVALID_ARGUMENT");
  EXPECT_FALSE(r.error().details.has_value());
  return r.error().message;
}

struct Case {
  std::string (*read)(const std::string&);
  std::string params;
  std::string expected;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.params; }

}  // namespace params_test
