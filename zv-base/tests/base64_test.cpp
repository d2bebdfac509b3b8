// Base64: round trips at every padding length, and the strict readers' refusals.

#include <gtest/gtest.h>

#include "encoding/base64.h"

namespace {

// Fixed pairs pin the encoder, decoding its output must return the same bytes, and the second test
// pins which malformed texts are refused and, for the padded form, with what message.
TEST(Base64, RoundTripsAndKnownTexts) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 250, 251 and 252 leave remainders 1, 2 and 0 by three, so each padding form occurs;
  // substr clamps the last length, 257, to the 256 bytes there are.
  for (std::size_t n = 0; n < 8; ++n) {
    auto back = base64_decode(base64_encode(all.substr(0, 250 + n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, all.substr(0, 250 + n));
  }
  EXPECT_EQ(base64url_decode("_-8"), std::string("\xff\xef"));
}

TEST(Base64, StrictRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zh==", "invalid last symbol"},  // stray bits after the last byte
      {"Zg=a", "invalid byte at offset 2"},
      {"Z===", "invalid byte at offset 1"},
      {"Zm9v\n", "length 5 is not a multiple of 4"},
      {"Zm-v", "invalid byte at offset 2"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The URL reader takes no padding, wants zero leftover bits, and refuses a lone fifth symbol,
  // whose 6 bits cannot fill a byte.
  EXPECT_FALSE(base64url_decode("Zg=="));
  EXPECT_FALSE(base64url_decode("Zh"));
  EXPECT_FALSE(base64url_decode("Zm9vY"));
}

}  // namespace
