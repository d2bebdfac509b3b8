// Table-driven checks of wire record readers: each case is JSON text and either "ok" or the
// exact refusal text that reading its parsed value gives.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "json/parse.h"
#include "json_literal.h"

namespace wire_test {

using testing_support::json_of;

struct Case {
  const char* input;
  const char* expected;  // "ok" or the refusal text
};

// Reads each case's value with `read` (returning std::expected<_, json::ReadError>).
template <class Read>
void check_cases(Read read, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = read(json_of(c.input));
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.expected) << c.input;
  }
}

// The same for readers that take the text itself.
template <class Read>
void check_text_cases(Read read, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = read(std::string(c.input));
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.expected) << c.input;
  }
}

}  // namespace wire_test
