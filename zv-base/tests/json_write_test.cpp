// Compact text of values: escaping, integers, shortest float text, and parse round trips.

#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "json/refusal.h"

namespace {

// Writes values as compact text and compares it byte for byte, then in several tests parses that
// text again to show that nothing was lost. The escaping test slides special bytes through strings
// of growing length, since writer and parser both scan in blocks. The last test covers the
// separate wording that describes a value found in the input.
TEST(Write, CompactInObjectOrder) {
  json::Object o;
  o.push_back("z", json::Array{json::Value(1), json::Value(-2), json::Value(true), json::Value()});
  o.push_back("a", json::Object{{"k", "v"}});
  o.push_back("e", json::Array{});
  EXPECT_EQ(json::to_string(o), R"({"z":[1,-2,true,null],"a":{"k":"v"},"e":[]})");
}

TEST(Write, StringEscapes) {
  std::string s = "q\" b\\ \b\f\n\r\t \x01\x1f \x7f / é中";
  EXPECT_EQ(json::to_string(s), "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f / é中\"");
  // Starts non-empty to show that write_string appends to its output and does not replace it.
  std::string out = "x";
  json::write_string("", out);
  EXPECT_EQ(out, "x\"\"");
}

// Strings are scanned many bytes at a time, by the writer and by the parser: a byte to escape,
// or one not ASCII, must be found at every place of a block and of the bytes after the last one.
TEST(Write, EveryPlaceOfTheScanFindsWhatItMust) {
  struct Byte {
    std::string raw;
    std::string escaped;
  };
  // The NUL is built with a count because a plain "\0" literal would convert to an empty string.
  // The last three entries expect the writer to copy their bytes unchanged.
  const std::vector<Byte> bytes = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"},   {std::string(1, '\0'), "\\u0000"},
                                   {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},   {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xff"}};
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (const Byte& b : bytes) {
        // With len 5 and at 2 the text is "aa", the special bytes, then "zz"; at 0 and at len - 1
        // one side is empty.
        const std::string head(at, 'a'), tail(len - at - 1, 'z');
        const std::string text = head + b.raw + tail;
        const std::string written = json::to_string(text);
        ASSERT_EQ(written, "\"" + head + b.escaped + tail + "\"") << len << " " << at;
        auto back = json::parse(written);
        // The writer passed this byte through, so the refusal comes from the parser alone.
        if (b.raw == "\xff") {
          // Not UTF-8: refused, wherever the byte stands.
          ASSERT_FALSE(back) << len << " " << at;
          continue;
        }
        ASSERT_TRUE(back) << len << " " << at << ": " << back.error().to_string();
        ASSERT_EQ(back->as_string(), text) << len << " " << at;
      }
      // A control byte as it is, not escaped, is refused in the parser at its own column.
      const std::string raw = "\"" + std::string(at, 'a') + "\x01" + std::string(len - at - 1, 'z') + "\"";
      auto refused = json::parse(raw);
      ASSERT_FALSE(refused);
      // Columns count from 1 and the opening quote takes the first, so with at 0 the control byte
      // is in column 2.
      EXPECT_EQ(refused.error().column, at + 2) << len << " " << at;
    }
  }
}

TEST(Write, FloatsShortestAndPinnedForms) {
  struct Case {
    double d;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they parse back as floats, not integers. The cases sit on
  // both sides of each switch to exponent form: 1e15 is written out but 1e16 is not, and 1e-5 is
  // written out but 1e-6 is not.
  for (const Case& c : {Case{5.0, "5.0"}, Case{1.5, "1.5"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"},
                        Case{100000.0, "100000.0"}, Case{8080.0, "8080.0"},
                        Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"},
                        Case{1e300, "1e300"}, Case{-1.25e300, "-1.25e300"},
                        Case{0.0001, "0.0001"}, Case{1e-5, "0.00001"}, Case{1e-6, "1e-6"},
                        Case{1.5e-7, "1.5e-7"}, Case{0.1 + 0.2, "0.30000000000000004"},
                        Case{123456789.125, "123456789.125"}, Case{5e-324, "5e-324"},
                        Case{1.7976931348623157e308, "1.7976931348623157e308"}}) {
    EXPECT_EQ(json::to_string(json::Value(c.d)), c.text);
    auto back = json::parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    // -0.0 compares equal to 0.0 here, so the sign of zero is pinned by the text comparison above.
    EXPECT_EQ(back->as_f64(), c.d) << c.text;
  }
  // JSON has no spelling for NaN or infinity, so both become null.
  EXPECT_EQ(json::to_string(json::Value(std::nan(""))), "null");
  EXPECT_EQ(json::to_string(json::Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(Write, IntegersAtTheirLimits) {
  // Neither limit fits the other's type: the largest u64 overflows i64, and the smallest i64 is
  // negative.
  EXPECT_EQ(json::to_string(json::Value::u64(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(json::to_string(json::Value::i64(INT64_MIN)), "-9223372036854775808");
}

TEST(Write, ParsedTextRoundTrips) {
  const char* text =
      R"({"id":7,"method":"sync.retry","params":{"sync_folder_id":"f\u0001","n":-3,"x":[1.5,1e300,null,false],"u":"\ud83d\ude00"}})";
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  std::string out = json::to_string(*v);
  // The text differs from the input in one place: the surrogate pair comes back as plain UTF-8,
  // while the control character stays escaped.
  EXPECT_EQ(out,
            "{\"id\":7,\"method\":\"sync.retry\",\"params\":{\"sync_folder_id\":\"f\\u0001\","
            "\"n\":-3,\"x\":[1.5,1e300,null,false],\"u\":\"😀\"}}");
  EXPECT_EQ(*json::parse(out), *v);
}

TEST(FoundText, NamesEachKind) {
  EXPECT_EQ(json::found_text(json::Value()), "null");
  EXPECT_EQ(json::found_text(json::Value(false)), "boolean `false`");
  EXPECT_EQ(json::found_text(json::Value(-5)), "integer `-5`");
  EXPECT_EQ(json::found_text(json::Value::u64(UINT64_MAX)), "integer `18446744073709551615`");
  EXPECT_EQ(json::found_text(json::Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(json::found_text(json::Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(json::found_text(json::Value(1e300)), "floating point `1e300`");
  EXPECT_EQ(json::found_text(json::Value(json::Array{})), "sequence");
  EXPECT_EQ(json::found_text(json::Value(json::Object{})), "map");
  EXPECT_EQ(json::found_text(json::Value("5")), "string \"5\"");
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so the text goes on past its embedded NUL. Invisible
  // characters such as U+00A0 and U+200B are shown as escapes, visible non-ASCII ones as they are.
  EXPECT_EQ(json::found_string("a\"b\\c\0d\ne\rf\tg"
                               "\x01\x7f\u00a0\u200b\u00e9中😀 x"sv),
            "string \"a\\\"b\\\\c\\0d\\ne\\rf\\tg\\u{1}\\u{7f}\\u{a0}\\u{200b}é中😀 x\"");
}

}  // namespace
