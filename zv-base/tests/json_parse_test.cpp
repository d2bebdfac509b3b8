// The parser's refusal texts with their positions, number forms, repeated keys and nesting, and
// the check of well-formed text.

#include "json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Pins down what json::parse accepts, what it refuses, and the exact words and position of each
// refusal. The table of bad texts feeds one parameterized test; the tests after it check numbers,
// repeated keys, escapes and nesting through the values built. The last one runs
// json::well_formed, which answers only yes or no, and has the parser confirm each text it
// accepts. The tests share no state, so a new case needs only its own row.
struct Refusal {
  std::string text;
  std::string expected;
};

// Has no members of its own; it makes each Refusal row a separate test with its own result.
class ParseRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ParseRefusal, GivesTextAndPosition) {
  auto r = json::parse(GetParam().text);
  // Stops here if the text was accepted, because error() may only be asked of a failed result.
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error().to_string(), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRefusal,
    testing::Values(
        Refusal{"{} x", "trailing characters at line 1 column 4"},
        Refusal{"1 2", "trailing characters at line 1 column 3"},
        Refusal{"{", "EOF while parsing an object at line 1 column 1"},
        Refusal{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Refusal{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Refusal{"[", "EOF while parsing a list at line 1 column 1"},
        Refusal{"[1", "EOF while parsing a list at line 1 column 2"},
        Refusal{"", "EOF while parsing a value at line 1 column 0"},
        Refusal{"  ", "EOF while parsing a value at line 1 column 2"},
        Refusal{"[1,", "EOF while parsing a value at line 1 column 3"},
        Refusal{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Refusal{"\"a\\", "EOF while parsing a string at line 1 column 3"},
        Refusal{"[1,]", "trailing comma at line 1 column 4"},
        Refusal{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Refusal{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refusal{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refusal{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Refusal{"nul", "EOF while parsing a value at line 1 column 3"},
        Refusal{"nulx", "expected ident at line 1 column 4"},
        Refusal{"trUe", "expected ident at line 1 column 3"},
        Refusal{"x", "expected value at line 1 column 1"},
        Refusal{"[,1]", "expected value at line 1 column 2"},
        Refusal{"[1,,2]", "expected value at line 1 column 4"},
        Refusal{"{\"a\":}", "expected value at line 1 column 6"},
        Refusal{"{1:2}", "key must be a string at line 1 column 2"},
        Refusal{"\"\\x\"", "invalid escape at line 1 column 3"},
        Refusal{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        Refusal{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Refusal{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Refusal{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Refusal{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Refusal{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Refusal{"\"a\x01\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 3"},
        // A raw line feed inside a string is refused once taken, so the position is the
        // start of the next line.
        Refusal{"\"a\nb\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                "column 0"},
        Refusal{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Refusal{"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        Refusal{"01", "invalid number at line 1 column 2"},
        Refusal{"-", "EOF while parsing a value at line 1 column 1"},
        Refusal{"-a", "invalid number at line 1 column 2"},
        Refusal{"1.", "EOF while parsing a value at line 1 column 2"},
        Refusal{"1.a", "invalid number at line 1 column 3"},
        Refusal{"1e", "EOF while parsing a value at line 1 column 2"},
        Refusal{"1e+x", "invalid number at line 1 column 4"},
        Refusal{"1e400", "number out of range at line 1 column 5"},
        Refusal{"-1e400", "number out of range at line 1 column 6"},
        Refusal{"[1e99999999999]", "number out of range at line 1 column 13"},
        Refusal{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        Refusal{std::string(129, '['), "recursion limit exceeded at line 1 column 129"}));

TEST(Parse, NumberForms) {
  struct Case {
    const char* text;
    json::Kind kind;
  };
  // The kind follows spelling and range: an integer without a sign is U64, a negative one I64, and
  // a fraction, an exponent, -0 or a value past those ranges makes F64. The long rows sit on
  // either side of a limit, so 18446744073709551615 stays U64 and one more becomes F64.
  for (const Case& c : {Case{"5", json::Kind::U64}, Case{"-5", json::Kind::I64},
                        Case{"5.0", json::Kind::F64}, Case{"5e0", json::Kind::F64},
                        Case{"-0", json::Kind::F64}, Case{"0", json::Kind::U64},
                        Case{"18446744073709551615", json::Kind::U64},
                        Case{"18446744073709551616", json::Kind::F64},
                        Case{"-9223372036854775808", json::Kind::I64},
                        Case{"-9223372036854775809", json::Kind::F64}}) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(json::parse("-0")->as_f64()));
  EXPECT_EQ(json::parse("0.1")->as_f64(), 0.1);
  EXPECT_EQ(json::parse("1E2")->as_f64(), 100.0);
  EXPECT_EQ(json::parse("2.5e-3")->as_f64(), 0.0025);
  EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);  // too small: zero, not a refusal
  // Zero stays zero under a huge exponent, though 1e99999999999 is refused as out of range in the
  // table above.
  EXPECT_EQ(json::parse("0e99999999999")->as_f64(), 0.0);
  EXPECT_EQ(json::parse("1.7976931348623157e308")->as_f64(), 1.7976931348623157e308);
}

TEST(Parse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = json::parse(R"({"a":1,"b":2,"a":{"x":[3]}})");
  ASSERT_TRUE(v.has_value());
  const json::Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  // Replacing the value must not move the key: "a" stays at index 0 even though its last value
  // came after "b".
  EXPECT_EQ(o.at(0).first, "a");
  EXPECT_EQ(o.at(1).first, "b");
  EXPECT_EQ(*o.at(0).second.find("x"), json::Value(json::Array{json::Value(3)}));
}

TEST(Parse, StringsAndEscapes) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中"])");
  ASSERT_TRUE(v.has_value());
  const json::Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "é中😀");
  EXPECT_EQ(a[2].as_string(), "é中");
  // Long strings go through the eight-bytes-at-a-time scan; the stop must land exactly.
  std::string long_text(1000, 'a');
  // The escape sits at 997, five past a multiple of eight, with one plain letter after it. Its two
  // bytes become one line feed, so 1000 characters read as 999.
  long_text[997] = '\\';
  long_text[998] = 'n';
  auto w = json::parse("\"" + long_text + "\"");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->as_string().size(), 999u);
  EXPECT_EQ(w->as_string()[997], '\n');
}

TEST(Parse, DepthLimitAndWhiteSpace) {
  // 128 levels are the deepest accepted; the refusal table holds the case with 129.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(deep).has_value());
  std::string objects;
  // Objects too must reach 128 levels, here around a single 1.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_TRUE(json::parse(objects).has_value());
  EXPECT_TRUE(json::parse(" \t\r\n[ 1 , { \"a\" : null } ]\r\n").has_value());
}

// Many rows repeat faults from the refusal table, such as [1,] and 01, because both functions must
// refuse them.
TEST(WellFormed, TakesWhatTheParserTakesAndRefusesBrokenTextOrUtf8) {
  struct Case {
    std::string text;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"a":[1,-2.5e3,"x\u00e9\n",true,false,null],"b":{},"c":[]})", true},
           {" \t\r\n[ 1 , { \"a\" : null } ]\r\n", true},
           {"\"caf\xc3\xa9\"", true},
           {"", false},
           {"{} x", false},
           {"{\"cut", false},
           {"{\"a\":1", false},
           {"[1,]", false},
           {"{\"a\":1,}", false},
           {"[1 2]", false},
           {"{1:2}", false},
           {"{\"a\" 1}", false},
           {"nulx", false},
           {"01", false},
           {"\"\\x\"", false},
           {"\"a\x01\"", false},
           // Long strings are passed over eight bytes at a time: what stops the pass may sit
           // anywhere in a word.
           {"[\"abcdefghijklm\\\"nopqrstuvwxyz\",\"0123456789abcdef\"]", true},
           {"\"abcdefghijk\x1flmnop\"", false},
           {"\"abcdefghijklmnop", false},
           {"\"\xff\"", false},
           {"{\"a\":\"\xc3\"}", false},
       }) {
    EXPECT_EQ(json::well_formed(c.text), c.expected) << c.text;
    // An accepted text must also parse, so well_formed cannot be looser than the parser on these
    // rows; refused rows are not compared.
    if (c.expected) {
      EXPECT_TRUE(json::parse(c.text).has_value()) << c.text;
    }
  }
}

}  // namespace
