// UTF-8 validation and White_Space trimming.

#include "unicode/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
  for (const char* ok : {"", "plain ascii", "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(unicode::is_utf8(ok)) << ok;
  }
  // The malformed cases cover a byte that never occurs in UTF-8, a lead byte with nothing after
  // it, a slash overlong in two and in three bytes, a surrogate half, a code point just past
  // U+10FFFF, and a stray continuation byte after eight ASCII ones.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "abcdefgh\x80"}) {
    EXPECT_FALSE(unicode::is_utf8(bad)) << bad;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  x  ", "x"},
      {"\t\r\n{}\x0b\x0c", "{}"},
      {"\xc2\xa0\xe3\x80\x80id\xe2\x80\xa8", "id"},  // NBSP, ideographic space, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero-width space is not White_Space
      {" \xc2\x85 ", ""},
      {"a b", "a b"},
  };
  // The case made only of white space must trim to an empty string.
  for (const Case& c : cases) EXPECT_EQ(unicode::trim(c.in), c.out) << c.in;
}

}  // namespace
