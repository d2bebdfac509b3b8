// Insertion order and lookups of JSON objects, small and large.

#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills objects through set() and reads them back by position and by key, which pins insertion
// order, overwriting, erasing and copying, then checks which numeric kind a Value takes from its
// C++ argument.
TEST(JsonObject, KeepsFirstPlaceAndLastValue) {
  json::Object o;
  o.set("b", 1);
  o.set("a", 2);
  o.set("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at(0).first, "b");
  EXPECT_EQ(o.at(0).second, json::Value(3));
  EXPECT_EQ(o.at(1).first, "a");
}

TEST(JsonObject, LargeObjectLookupsAndErase) {
  json::Object o;
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) o.set("k" + std::to_string(i), i);
  // Samples 101 keys, k0 to k99700.
  for (int i = 0; i < kKeys; i += 997) {
    const json::Value* v = o.find("k" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_u64(), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(o.find("missing"), nullptr);
  EXPECT_TRUE(o.erase("k5"));
  EXPECT_EQ(o.find("k5"), nullptr);
  // Entries placed after the erased one must still be found under their own keys.
  ASSERT_NE(o.find("k6"), nullptr);
  json::Object copy = o;
  EXPECT_EQ(copy, o);
  EXPECT_NE(copy.find("k99999"), nullptr);
}

TEST(JsonValue, IntegerFormsFollowTheSign) {
  EXPECT_TRUE(json::Value(5).is_u64());
  EXPECT_TRUE(json::Value(-5).is_i64());
  EXPECT_TRUE(json::Value(5.0).is_f64());
  // Equality takes the kind into account, not just the numeric value.
  EXPECT_NE(json::Value(5), json::Value(5.0));
}

}  // namespace
