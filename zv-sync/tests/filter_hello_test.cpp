// Filter rules version strings: what the helper proposes and how it checks the runner's pick.

#include <gtest/gtest.h>

#include "filter_rules/filter_hello.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using filter_rules::FilterHello;

// Checks both halves of the exchange over the supported range 2 to 3. The first test feeds version
// strings to FilterHello::make and compares the number and the rebuilt string. The second looks at
// the JSON that apply writes and at how negotiated treats different welcome messages.
TEST(FilterRules, ProposedVersion) {
  struct Case {
    const char* version;
    std::optional<std::uint32_t> preferred;
    std::uint32_t want;
    const char* string;
  };
  // "7" is clamped down to 3 and "1" up to 2, while text that does not parse, such as "x", "-3" or
  // "+3", falls back to the minimum. A preferred 9 is clamped as well.
  const std::vector<Case> cases = {
      {"3", std::nullopt, 3, "3"},         {"7", std::nullopt, 3, "3"},        {"1", std::nullopt, 2, "2"},
      {"0", std::nullopt, 2, "2"},         {"", std::nullopt, 2, "2"},         {"x", std::nullopt, 2, "2"},
      {"5+abc", std::nullopt, 3, "3+abc"}, {"2+", std::nullopt, 2, "2"},       {" 3 +abc", std::nullopt, 3, "3+abc"},
      {"+3", std::nullopt, 2, "2+3"},      {"2+abc", 3, 3, "3+abc"},           {"2+abc", 9, 3, "3+abc"},
      {"-3", std::nullopt, 2, "2"},        {"4294967296", std::nullopt, 2, "2"}, {"2+a+b", std::nullopt, 2, "2+a+b"},
  };
  for (const Case& c : cases) {
    const FilterHello h = FilterHello::make(c.version, c.preferred, filter_rules::kSupported);
    EXPECT_EQ(h.version, c.want) << c.version;
    EXPECT_EQ(h.version_string(), c.string) << c.version;
  }
  // The largest 32-bit number still parses; one more, in the table above, does not.
  EXPECT_EQ(filter_rules::parse_version("4294967295"), 4294967295u);
}

TEST(FilterRules, HelloKeysAndNegotiation) {
  json::Object hello;
  FilterHello::make("2+abc", 3, filter_rules::kSupported).apply(hello);
  EXPECT_EQ(json::to_string(json::Value(hello)),
            R"({"filter_rules_version":"3+abc","filter_rules_min":2,"filter_rules_max":3,"filter_rules_preferred":3})");

  const FilterHello h = FilterHello::make("2", std::nullopt, filter_rules::kSupported);
  // The parse result is dereferenced unchecked, so each welcome given here must be valid JSON.
  auto pick = [&](const char* welcome) { return h.negotiated(*json::parse(welcome)); };
  EXPECT_EQ(pick(R"({})"), 2u);
  // The number 3 is not the string "3", so the pick stays at the proposed 2.
  EXPECT_EQ(pick(R"({"filter_rules_version":3})"), 2u);
  EXPECT_EQ(pick(R"({"filter_rules_version":"3"})"), 3u);
  EXPECT_EQ(pick(R"({"filter_rules_version":"3+zz"})"), 3u);
  EXPECT_EQ(pick(R"({"filter_rules_version":"4"})").error(),
            R"(welcome.filter_rules_version "4" is outside the supported range 2..=3)");
  // The quote and the line break come back escaped, which keeps the refusal text on one line.
  EXPECT_EQ(pick(R"({"filter_rules_version":"a\"b\n"})").error(),
            R"(welcome.filter_rules_version "a\"b\n" is outside the supported range 2..=3)");
}

}  // namespace
