// Random ids and the uniform jitter source.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rt/random_id.h"

namespace {

TEST(RtRandomId, UuidIsVersionFourInLowerHexAndJitterStaysInTheUnitInterval) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = random_id::uuid_hex();
    // Fatal, because the checks below index up to 16 and would run past a shorter id.
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    // The variant's top two bits are binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(std::move(id));
  }
  // A repeated id would collapse in the set and leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
  for (int i = 0; i < 1000; ++i) {
    const double r = random_id::rand01();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

}  // namespace
