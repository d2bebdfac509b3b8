// The strict record reader in both reading modes: refusal templates and found texts, map and
// array forms, presence rules, enumerations, nesting, and the writer helper.

#include "json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/write.h"

namespace rec {

// Sample types in rec describe their JSON form through a json_record or json_words function, and
// the tests read JSON into them along two paths. One parses the text to a json::Value and reads
// the record from that; the other reads straight from the text and adds a line and column to its
// refusals. Two tables of inputs, one per path, run through the same test body, with by_value and
// by_text reducing a read to "ok" or its refusal text. Later tests check the values that arrive,
// where a refusal points, and what ObjectBuilder writes.
enum class Scope { Global, Project, Custom };
constexpr auto json_words(json::tag<Scope>) {
  // The order here is the order in which a refusal lists the words: "expected one of `global`,
  // `project`, `custom`". Matching is exact, so "Global" is refused.
  return json::words<Scope>(
      {{"global", Scope::Global}, {"project", Scope::Project}, {"custom", Scope::Custom}});
}

struct One {
  std::string session_id;
  // As a friend defined inside the class, it is found only by argument-dependent lookup through
  // json::tag<One>. The other records use free functions, which belong in the namespace of their
  // type for the same lookup.
  friend auto json_record(json::tag<One>) {
    // Refusals print this name, as in "expected struct P", and not the name of the C++ type.
    return json::record("P", json::required("session_id", &One::session_id));
  }
};

// Two required members come before two optional ones, so the array form may stop after ref:
// ["k","r"] reads, while ["k"] is refused.
struct Item {
  std::string kind;
  std::string ref;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;

  json::Value serialize() const {
    return json::ObjectBuilder(4)
        .add("kind", kind)
        .add("ref", ref)
        .add_or_omit("name", name)
        .add_or_omit("size", size)
        .take();
  }
};
inline auto json_record(json::tag<Item>) {
  // Order matters twice: array elements are matched to members by position, and for {} the first
  // missing required key, kind, is the one reported.
  return json::record("Item", json::required("kind", &Item::kind),
                      json::required("ref", &Item::ref), json::optional("name", &Item::name),
                      json::optional("size", &Item::size));
}

// No member is required, so an input can name just the one it is about and leave the rest at these
// initial values.
struct Kinds {
  std::uint64_t n = 0;
  std::uint32_t small = 0;
  std::int64_t i = 0;
  bool flag = false;
  std::filesystem::path path;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  // Holds whatever JSON stands there, null included, where flag, list, map and platform refuse
  // null.
  json::Value any;
  std::optional<Scope> scope;
  std::string platform = "macos";
  double ratio = 0;
};
inline auto json_record(json::tag<Kinds>) {
  // A defaulted key may be missing, yet null is still checked against the member's type; an
  // optional one, such as scope, may be missing or null.
  return json::record(
      "K", json::defaulted("n", &Kinds::n), json::defaulted("small", &Kinds::small),
      json::defaulted("i", &Kinds::i), json::defaulted("flag", &Kinds::flag),
      json::defaulted("path", &Kinds::path), json::defaulted("list", &Kinds::list),
      json::defaulted("map", &Kinds::map), json::defaulted("any", &Kinds::any),
      json::optional("scope", &Kinds::scope), json::defaulted("platform", &Kinds::platform),
      json::defaulted("ratio", &Kinds::ratio));
}

struct Nested {
  std::string id;
  // A fault inside an element becomes the refusal of the whole read:
  // {"id":"x","items":[{"kind":"k"}]} gives "missing field `ref`", a key of Item.
  std::vector<Item> items;
  std::optional<Item> first;
};
inline auto json_record(json::tag<Nested>) {
  return json::record("Nested", json::required("id", &Nested::id),
                      json::defaulted("items", &Nested::items),
                      json::optional("first", &Nested::first));
}

}  // namespace rec

namespace {

using Reader = std::string (*)(const std::string&);

// "ok" when the record reads, else the refusal text. Value mode parses the text first.
template <class T>
std::string by_value(const std::string& text) {
  auto v = json::parse(text);
  // The prefix keeps a row with broken JSON from passing as a refusal by the record reader.
  if (!v) return "unparsable: " + v.error().to_string();
  auto r = json::read<T>(*v);
  return r ? "ok" : r.error();
}
template <class T>
std::string by_text(const std::string& text) {
  // No json::parse runs beforehand here, so repeated keys and trailing text are still there for
  // the reader to refuse.
  auto r = json::read_text<T>(text);
  return r ? "ok" : r.error();
}

struct Case {
  // A plain function pointer lets rows for different record types share one table, since each
  // instance of by_value and by_text has the same signature.
  Reader read;
  std::string input;
  std::string expected;
};

class RecordRefusal : public testing::TestWithParam<Case> {};

TEST_P(RecordRefusal, Text) {
  EXPECT_EQ(GetParam().read(GetParam().input), GetParam().expected) << GetParam().input;
}

// An integer out of range is an "invalid value", a wrong kind an "invalid type".
// 18446744073709551616 counts as the second, since parsing has already made it a double, and so
// does -0. 9223372036854775808 is still an integer, only too big for i64. The repeated session_id
// reads because parsing folded it into one member. An array is judged by its length, so two
// elements for a record of one member give "invalid length 2". An object with a single key may
// stand for a word if its value is null.
INSTANTIATE_TEST_SUITE_P(
    ValueMode, RecordRefusal,
    testing::Values(
        Case{by_value<rec::One>, R"({"session_id":"s","extra":[1,{"x":null}]})", "ok"},
        Case{by_value<rec::One>, R"({"Session_id":"s"})", "missing field `session_id`"},
        Case{by_value<rec::One>, R"({"session_id":"a","session_id":"b"})", "ok"},
        Case{by_value<rec::One>, R"("x")", "invalid type: string \"x\", expected struct P"},
        Case{by_value<rec::One>, "null", "invalid type: null, expected struct P"},
        Case{by_value<rec::One>, "[]", "invalid length 0, expected struct P with 1 element"},
        Case{by_value<rec::One>, R"(["f","g"])", "invalid length 2, expected fewer elements in array"},
        Case{by_value<rec::Kinds>, R"({"n":-1})", "invalid value: integer `-1`, expected u64"},
        Case{by_value<rec::Kinds>, R"({"n":1.5})", "invalid type: floating point `1.5`, expected u64"},
        Case{by_value<rec::Kinds>, R"({"n":"5"})", "invalid type: string \"5\", expected u64"},
        Case{by_value<rec::Kinds>, R"({"n":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        Case{by_value<rec::Kinds>, R"({"small":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
        Case{by_value<rec::Kinds>, R"({"small":-1})", "invalid value: integer `-1`, expected u32"},
        Case{by_value<rec::Kinds>, R"({"i":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{by_value<rec::Kinds>, R"({"i":8080.0})",
             "invalid type: floating point `8080.0`, expected i64"},
        Case{by_value<rec::Kinds>, R"({"i":1e300})",
             "invalid type: floating point `1e300`, expected i64"},
        Case{by_value<rec::Kinds>, R"({"i":-0})", "invalid type: floating point `-0.0`, expected i64"},
        Case{by_value<rec::Kinds>, R"({"flag":null})", "invalid type: null, expected a boolean"},
        Case{by_value<rec::Kinds>, R"({"flag":"true"})",
             "invalid type: string \"true\", expected a boolean"},
        Case{by_value<rec::Kinds>, R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
        Case{by_value<rec::Kinds>, R"({"path":7})", "invalid type: integer `7`, expected path string"},
        Case{by_value<rec::Kinds>, R"({"list":null})", "invalid type: null, expected a sequence"},
        Case{by_value<rec::Kinds>, R"({"list":["a",1]})", "invalid type: integer `1`, expected a string"},
        Case{by_value<rec::Kinds>, R"({"map":null})", "invalid type: null, expected a map"},
        Case{by_value<rec::Kinds>, R"({"map":{"a":"x","b":1}})",
             "invalid type: integer `1`, expected a string"},
        Case{by_value<rec::Kinds>, R"({"platform":null})", "invalid type: null, expected a string"},
        Case{by_value<rec::Kinds>, R"({"ratio":"x"})", "invalid type: string \"x\", expected f64"},
        Case{by_value<rec::Kinds>, R"({"any":null,"scope":null,"ratio":3})", "ok"},
        Case{by_value<rec::Kinds>, R"({"scope":"Global"})",
             "unknown variant `Global`, expected one of `global`, `project`, `custom`"},
        Case{by_value<rec::Kinds>, R"({"scope":{"project":null}})", "ok"},
        Case{by_value<rec::Kinds>, R"({"scope":{}})", "invalid value: map, expected map with a single key"},
        Case{by_value<rec::Kinds>, R"({"scope":{"global":null,"custom":null}})",
             "invalid value: map, expected map with a single key"},
        Case{by_value<rec::Kinds>, R"({"scope":{"project":5}})", "invalid type: integer `5`, expected unit"},
        Case{by_value<rec::Kinds>, R"({"scope":3})", "invalid type: integer `3`, expected string or map"},
        // The first fault in member order wins over a later one and over a missing key.
        Case{by_value<rec::Kinds>, R"({"flag":"x","n":-1})",
             "invalid type: string \"x\", expected a boolean"},
        Case{by_value<rec::Item>, R"({"size":1.0})", "invalid type: floating point `1.0`, expected i64"},
        Case{by_value<rec::Item>, R"({})", "missing field `kind`"},
        Case{by_value<rec::Item>, R"({"kind":"k"})", "missing field `ref`"},
        Case{by_value<rec::Item>, R"(["k","r"])", "ok"},
        Case{by_value<rec::Item>, R"(["k","r",null,null])", "ok"},
        Case{by_value<rec::Item>, R"(["k"])", "invalid length 1, expected struct Item with 4 elements"},
        Case{by_value<rec::Item>, R"(["k",null])", "invalid type: null, expected a string"},
        Case{by_value<rec::Item>, R"(["k","r","n",1,5])",
             "invalid length 5, expected fewer elements in array"},
        Case{by_value<rec::Nested>, R"({"id":"x","items":[{"kind":"k"}]})", "missing field `ref`"},
        Case{by_value<rec::Nested>, R"({"id":"x","first":"y"})",
             "invalid type: string \"y\", expected struct Item"},
        Case{by_value<rec::Nested>, R"({"id":"x","items":null})",
             "invalid type: null, expected a sequence"}));

// Faults come out as the text is read, so "{} x" fails on the missing field before the x is seen,
// and a surplus array element is "trailing characters", not a wrong length. A repeated key is
// refused, at column 32 where the second "session_id" closes. Skipped members are still checked
// for syntax, so [1,] is refused, but not for range or for the parser's depth limit: 1e999 and 300
// brackets pass. An unfit number is placed at its last byte: -1 in {"n": -1} ends at column 8.
INSTANTIATE_TEST_SUITE_P(
    TextMode, RecordRefusal,
    testing::Values(
        Case{by_text<rec::One>, R"({"session_id": "a", "session_id": "b"})",
             "duplicate field `session_id` at line 1 column 32"},
        Case{by_text<rec::One>, R"({"session_id":"s"} x)", "trailing characters at line 1 column 20"},
        Case{by_text<rec::One>, "{} x", "missing field `session_id` at line 1 column 2"},
        Case{by_text<rec::One>, "{", "EOF while parsing an object at line 1 column 1"},
        Case{by_text<rec::One>, "", "EOF while parsing a value at line 1 column 0"},
        Case{by_text<rec::One>, "null", "invalid type: null, expected struct P at line 1 column 4"},
        Case{by_text<rec::One>, "[]", "invalid length 0, expected struct P with 1 element at line 1 column 2"},
        Case{by_text<rec::One>, R"(["a","b"])", "trailing characters at line 1 column 6"},
        Case{by_text<rec::One>, R"(["a",])", "trailing comma at line 1 column 6"},
        Case{by_text<rec::One>, R"(["a"])", "ok"},
        // Unknown members are skipped without being built, whatever their depth.
        Case{by_text<rec::One>,
             R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"session_id":"s"})", "ok"},
        Case{by_text<rec::One>, R"({"x": [1,], "session_id": "s"})", "expected value at line 1 column 10"},
        Case{by_text<rec::One>, R"({"x": 1e999, "session_id": "s"})", "ok"},
        Case{by_text<rec::One>, "{\"session_id\":\n  5}", "invalid type: integer `5`, expected a string at line 2 column 3"},
        Case{by_text<rec::Kinds>, R"({"n": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        Case{by_text<rec::Kinds>, R"({"n": "a\"b"})",
             "invalid type: string \"a\\\"b\", expected u64 at line 1 column 12"},
        Case{by_text<rec::Kinds>, R"({"i": 80.0})", "invalid type: floating point `80.0`, expected i64 at line 1 column 10"},
        Case{by_text<rec::Kinds>, R"({"flag": null})", "invalid type: null, expected a boolean at line 1 column 13"},
        Case{by_text<rec::Kinds>, R"({"list": [1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
        Case{by_text<rec::Kinds>, R"({"list": {}})", "invalid type: map, expected a sequence at line 1 column 9"},
        Case{by_text<rec::Kinds>, R"({"map": {"b": "x", "a": 2}})",
             "invalid type: integer `2`, expected a string at line 1 column 25"},
        Case{by_text<rec::Kinds>, R"({"scope": "Global"})",
             "unknown variant `Global`, expected one of `global`, `project`, `custom` at line 1 column 18"},
        Case{by_text<rec::Kinds>, R"({"scope": {"project": null}})", "ok"},
        Case{by_text<rec::Kinds>, R"({"scope": {}})", "expected value at line 1 column 12"},
        Case{by_text<rec::Kinds>, R"({"scope": 3})", "expected value at line 1 column 11"},
        Case{by_text<rec::Kinds>, R"({"scope": {"project": null, "custom": null}})",
             "expected value at line 1 column 26"},
        Case{by_text<rec::Kinds>, R"({"scope": {"project": 5}})",
             "invalid type: integer `5`, expected unit at line 1 column 23"},
        Case{by_text<rec::Kinds>, R"({"any": {"a": [1, {"b": null}]}, "scope": null})", "ok"},
        Case{by_text<rec::Item>, R"(["k"])", "invalid length 1, expected struct Item with 4 elements at line 1 column 5"},
        Case{by_text<rec::Item>, R"(["k","r",])", "trailing comma at line 1 column 10"},
        Case{by_text<rec::Item>, R"(["k","r","n",1,5])", "trailing characters at line 1 column 16"},
        Case{by_text<rec::Nested>, R"({"id":"x","items":[{"kind":"k"}]})",
             "missing field `ref` at line 1 column 31"}));

TEST(RecordRead, ValuesArriveInTheirKinds) {
  // n, small and i sit at limits of their types. 18446744073709551615 has no exact double, so it
  // arrives whole only if kept as an integer throughout.
  auto v = json::parse(R"({"n": 18446744073709551615, "small": 4294967295, "i": -9223372036854775808,
    "flag": true, "path": "/tmp/a b", "list": ["x", "y", "x"], "map": {"b": "2", "a": "1"},
    "any": [1, null], "scope": "custom", "ratio": 3})");
  ASSERT_TRUE(v.has_value());
  for (int mode = 0; mode < 2; ++mode) {
    // The second round reads text written back from the same value, so both paths must agree on
    // one input and to_string must keep the limits intact too.
    auto k = mode == 0 ? json::read<rec::Kinds>(*v) : json::read_text<rec::Kinds>(json::to_string(*v));
    ASSERT_TRUE(k.has_value()) << k.error();
    EXPECT_EQ(k->n, UINT64_MAX);
    EXPECT_EQ(k->small, 4294967295u);
    EXPECT_EQ(k->i, INT64_MIN);
    EXPECT_TRUE(k->flag);
    EXPECT_EQ(k->path, std::filesystem::path("/tmp/a b"));
    EXPECT_EQ(k->list, (std::vector<std::string>{"x", "y", "x"}));
    ASSERT_EQ(k->map.size(), 2u);
    EXPECT_EQ(k->map.begin()->first, "a");  // held in key order
    EXPECT_EQ(k->any, *json::parse("[1,null]"));
    EXPECT_EQ(k->scope, rec::Scope::Custom);
    EXPECT_EQ(k->platform, "macos");  // the stated default
    // An integer is accepted where a double is wanted, but not the other way round: 8080.0 is
    // refused for an i64.
    EXPECT_EQ(k->ratio, 3.0);
  }
}

TEST(RecordRead, RepeatedKeyInAValueTakesTheLastValue) {
  // The repeat is gone before the reader runs: json::parse keeps the last value, so read sees one
  // session_id holding "b". read_text refuses the same input.
  auto one = json::read<rec::One>(*json::parse(R"({"session_id": "a", "session_id": "b"})"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->session_id, "b");
}

TEST(RecordRead, DetailedRefusalNamesWhere) {
  auto v = json::parse(R"({"id":"x","items":[{"kind":"k","ref":"r"},{"kind":"k","ref":"r","size":"big"}]})");
  auto r = json::read_detailed<rec::Nested>(*v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: string \"big\", expected i64");
  // The path is kept apart from the message. Indexes count from 0, so the second item, the one
  // with "big", is items[1].
  EXPECT_EQ(r.error().where, "items[1].size");
  auto t = json::read_text_detailed<rec::Nested>("{\"id\":\n7}");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().line, 2u);
  EXPECT_EQ(t.error().column, 1u);
}

TEST(RecordRead, ListsOfRecords) {
  // A list can be read without a record around it, and may mix the array form with the object
  // form.
  auto ok = json::read<std::vector<rec::Item>>(*json::parse(R"([["a","b"],{"kind":"c","ref":"d","name":"n"}])"));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].name, "n");
  // A default json::Value is null, which is not taken for an empty list.
  EXPECT_EQ(json::read<std::vector<rec::Item>>(json::Value()).error(),
            "invalid type: null, expected a sequence");
  // Column 17 is the bracket that closes ["c"]; only there is it known that ref is missing.
  EXPECT_EQ(json::read_text<std::vector<rec::Item>>(R"([["a","b"], ["c"]])").error(),
            "invalid length 1, expected struct Item with 4 elements at line 1 column 17");
}

TEST(RecordWrite, DeclaredOrderAndAbsentKeys) {
  // Filled in member order: kind, ref, name, size. The gap at name, before a size that is present,
  // shows that the key is dropped and not written as null.
  rec::Item item{"k", "r", std::nullopt, -1};
  EXPECT_EQ(json::to_string(item.serialize()), R"({"kind":"k","ref":"r","size":-1})");
  auto back = json::read<rec::Item>(item.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, -1);
  EXPECT_FALSE(back->name.has_value());

  std::optional<std::string> none;
  std::vector<std::string> empty;
  // The calls cover the presence rules: gone is written as null, while left_out, the empty list
  // and the false flag leave no key. The other keys keep the order of the calls.
  json::Value v = json::ObjectBuilder()
                      .add("kind", "x")
                      .add_or_null("gone", none)
                      .add_or_omit("left_out", none)
                      .add_nonempty("list", empty)
                      .add_if_true("flag", false)
                      .add("scope", rec::Scope::Project)
                      .add("n", std::uint64_t{5})
                      .add("neg", -5)
                      .add("items", std::vector<rec::Item>{item})
                      .take();
  // The element of items has the same form as Item::serialize gives it alone, and scope appears as
  // its word.
  EXPECT_EQ(json::to_string(v),
            R"({"kind":"x","gone":null,"scope":"project","n":5,"neg":-5,"items":[{"kind":"k","ref":"r","size":-1}]})");
  EXPECT_EQ(json::word(rec::Scope::Global), "global");
}

}  // namespace
