// The session-change feed: the exec-session list, the feed request and answer, the device-link
// notice read straight from its bytes, and the stored discovery cursor.

#include <gtest/gtest.h>

#include "device_mux/session_feed.h"
#include "json/write.h"
#include "local_exec/discovery/discovery_cursor.h"
#include "wire_cases.h"

namespace {

using namespace discovery;
using wire_test::Case;
using testing_support::json_of;

// For records read from an already parsed value. Refusals from this path carry no line or column;
// the readers that start from text are checked with check_text_cases further down.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
  wire_test::check_cases([](const json::Value& v) { return T::from_value(v); }, cases);
}

TEST(WireSessionFeed, ChangesResponseDefaults) {
  // head_rev is the one required field. Everything else has a default: items is empty, the two
  // flags are false, and min_rev, machine_id and sessions have no value.
  auto r = ChangesResponse::from_value(json_of(R"({"head_rev":5})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head_rev, 5);
  EXPECT_TRUE(r->items.empty());
  EXPECT_FALSE(r->reset);
  EXPECT_FALSE(r->more);
  EXPECT_FALSE(r->min_rev);
  EXPECT_FALSE(r->machine_id);
  EXPECT_FALSE(r->sessions);

  auto empty = ChangesResponse::from_value(json_of(R"({"head_rev":5,"sessions":[]})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->sessions);  // an empty list is a value, not its absence
  EXPECT_TRUE(empty->sessions->empty());

  // Both nested forms appear here: the item is an object, while `[["s2"]]` is a list holding one
  // ExecSessionRef in array form. The item's null state reads as absent, and its missing kind
  // becomes an empty string.
  auto full = ChangesResponse::from_value(json_of(
      R"({"head_rev":-1,"items":[{"rev":3,"session_id":"s","source":"session","state":null,)"
      R"("roles":["exec"],"lease_action":"grant"}],"reset":true,"more":true,"min_rev":1,)"
      R"("machine_id":"m","sessions":[["s2"]]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->head_rev, -1);
  ASSERT_EQ(full->items.size(), 1u);
  EXPECT_EQ(full->items[0].source, "session");
  EXPECT_EQ(full->items[0].kind, "");
  EXPECT_FALSE(full->items[0].state);
  EXPECT_EQ(full->items[0].lease_action, "grant");
  ASSERT_EQ(full->sessions->size(), 1u);
  EXPECT_EQ((*full->sessions)[0].session_id, "s2");
}

TEST(WireSessionFeed, Refusals) {
  // Null has two meanings, depending on the field. It stands for absence in sessions, which is
  // optional, but is a type error for items and reset, whose defaults apply just when the key is
  // missing. Nothing is converted either: 0 and "true" are not booleans.
  check_cases<ChangesResponse>({
      {R"({})", "missing field `head_rev`"},
      {R"({"head_rev":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"head_rev":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"head_rev":1,"items":null})", "invalid type: null, expected a sequence"},
      {R"({"head_rev":1,"sessions":null})", "ok"},
      {R"({"head_rev":1,"reset":null})", "invalid type: null, expected a boolean"},
      {R"({"head_rev":1,"reset":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"head_rev":1,"more":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"head_rev":1,"items":[{"session_id":"s"}]})", "missing field `rev`"},
      {R"([])", "invalid length 0, expected struct ChangesResponse with 7 elements"},
  });
  // Missing fields are reported in field order, so `{}` names rev, and session_id is named once
  // rev is there. Kind and source accept words outside the known ones, so a new word does not make
  // the change unreadable.
  check_cases<SessionChange>({
      {R"({})", "missing field `rev`"},
      {R"({"rev":1})", "missing field `session_id`"},
      {R"({"rev":1,"session_id":"s","kind":null})", "invalid type: null, expected a string"},
      {R"({"rev":1,"session_id":"s","roles":null})", "invalid type: null, expected a sequence"},
      {R"({"rev":1,"session_id":"s","kind":"whatever","source":"other"})", "ok"},
      {R"([1])", "invalid length 1, expected struct SessionChange with 9 elements"},
  });
  // A missing state gives an empty string, but a null one is refused; updated_at is optional and
  // takes null. One element is enough for the array form, because session_id comes first.
  check_cases<ExecSessionRef>({
      {R"({"session_id":"s","state":null})", "invalid type: null, expected a string"},
      {R"({"session_id":"s","updated_at":null})", "ok"},
      {R"(["s1"])", "ok"},
      {R"([])", "invalid length 0, expected struct ExecSessionRef with 6 elements"},
  });
  // No field is required, so both `{}` and `[]` are an empty list answer. The array form holds two
  // elements, the second of which may be null, and a third is refused.
  check_cases<ExecList>({
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"sessions":[{"session_id":"a"},{"state":"x"}]})", "missing field `session_id`"},
      {R"([[],null,1])", "invalid length 3, expected fewer elements in array"},
  });
}

TEST(WireSessionFeed, ExecSessionRefDefaults) {
  auto e = ExecSessionRef::from_value(json_of(R"({"session_id":"s"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "");
  EXPECT_TRUE(e->roles.empty());
  EXPECT_FALSE(e->updated_at);
  EXPECT_FALSE(e->project_id);
  EXPECT_FALSE(e->cwd_hint);

  // The fault is placed by field name and zero-based index: the first session is good, the second
  // lacks session_id, hence `sessions[1]`.
  auto bad = ExecList::from_value(json_of(R"({"sessions":[{"session_id":"a"},{"state":"x"}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().where, "sessions[1]");
}

TEST(WireSessionFeed, ChangesRequestBody) {
  // Builds the request and returns its JSON text, so each expectation below compares the exact
  // body.
  auto body = [](std::optional<std::int64_t> since, std::optional<std::int64_t> limit) {
    return json::to_string(ChangesRequest{since, limit}.serialize());
  };
  // Absence is what leaves a key out, not a zero value: since_rev 0 is written, while an empty
  // optional is not. With neither set the body is still an object, `{}`.
  EXPECT_EQ(body(std::nullopt, 100), R"({"limit":100})");
  EXPECT_EQ(body(0, 50), R"({"since_rev":0,"limit":50})");
  EXPECT_EQ(body(-3, std::nullopt), R"({"since_rev":-3})");
  EXPECT_EQ(body(std::nullopt, std::nullopt), "{}");
}

TEST(WireSessionFeed, MuxNotifyFromBytes) {
  // Just kind is required; rev, prev_rev and items stay without a value when their keys are
  // missing. Spaces after colons and commas make no difference.
  auto n = MuxNotify::from_bytes(R"({"kind": "session_changes", "rev": 7})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, "session_changes");
  EXPECT_EQ(n->rev, 7);
  EXPECT_FALSE(n->prev_rev);
  EXPECT_FALSE(n->items);

  // The same reader also takes raw bytes through a span, which views the vector and does not own
  // it, so the vector has to stay alive for the call.
  const std::string payload = R"({"kind":"session_changes","items":[{"rev":2,"session_id":"s"}]})";
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  auto b = MuxNotify::from_bytes(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->items);
  EXPECT_EQ((*b->items)[0].session_id, "s");

  auto arr = MuxNotify::from_bytes(R"(["exec_sessions"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->kind, "exec_sessions");
  EXPECT_FALSE(arr->rev);

  // Reading from text adds a position to each refusal. A missing field is noticed at the closing
  // brace: `{"rev":1}` has nine characters, so column 9. A repeated field is noticed at the end of
  // its second name: the first pair and its comma take 12 characters and `"kind"` six more, so
  // column 18. An element too many is reported as trailing characters here, not as an invalid
  // length. Whitespace after the value is accepted, other characters are not.
  wire_test::check_text_cases(
      [](const std::string& t) { return MuxNotify::from_bytes(t); },
      {
          {"{\"kind\":\"x\"}\n\t ", "ok"},
          {R"({"rev":1})", "missing field `kind` at line 1 column 9"},
          {R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 18"},
          {R"({"kind":"a","rev":1,"rev":2})", "duplicate field `rev` at line 1 column 25"},
          {R"({"kind":"a"} {"kind":"b"})", "trailing characters at line 1 column 14"},
          {R"({"kind":"a"}x)", "trailing characters at line 1 column 13"},
          {R"({"kind":"a","items":[{"session_id":"s"}]})",
           "missing field `rev` at line 1 column 39"},
          {R"({"kind":"a","items":[{"rev":1,"rev":2,"session_id":"s"}]})",
           "duplicate field `rev` at line 1 column 35"},
          {R"([])", "invalid length 0, expected struct MuxNotify with 4 elements at line 1 column 2"},
          {R"(["a",1,2,[],5])", "trailing characters at line 1 column 13"},
          {R"(7)", "invalid type: integer `7`, expected struct MuxNotify at line 1 column 1"},
      });
}

TEST(WireDiscoveryCursor, RoundTripsAndWritesSortedMaps) {
  // A stored cursor without a view reads as one with two empty maps, and the writer spells both
  // out, so the text written differs from the text read.
  auto s = Saved::from_json_text(R"({"rev":7})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rev, 7);
  EXPECT_EQ(s->serialize(), R"({"rev":7,"view":{"session":{},"lease":{}}})");

  // "b" is put in before "a", yet "a" is written first, so the text does not depend on insertion
  // order. An empty Src is written as `{}`: absent optionals and an empty roles list are both left
  // out.
  Saved saved;
  saved.rev = -1;
  saved.view.session["b"] = Src{"running", "p", "2026-01-01T00:00:00Z", {"exec"}};
  saved.view.session["a"] = Src{};
  saved.view.lease["l"] = Src{std::nullopt, "p", std::nullopt, {}};
  const std::string text = saved.serialize();
  EXPECT_EQ(text,
            R"({"rev":-1,"view":{"session":{"a":{},"b":{"state":"running","project_id":"p",)"
            R"("updated_at":"2026-01-01T00:00:00Z","roles":["exec"]}},"lease":{"l":{"project_id":"p"}}}})");
  // Comparing the second text with the first checks the whole round trip, including the fields
  // that were left out.
  auto back = Saved::from_json_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serialize(), text);
}

TEST(WireDiscoveryCursor, Loading) {
  // The array form needs just rev; the view may be missing here as well.
  auto arr = Saved::from_json_text("[7]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->rev, 7);
  // Names inside the session map are data, so a repeat replaces the earlier entry. Names of struct
  // fields are stricter: a second `rev` is refused in the table below. The unknown key `extra` is
  // ignored.
  auto later = Saved::from_json_text(
      R"({"rev":1,"view":{"session":{"a":{"state":"x"},"a":{"state":"y"}}},"extra":true})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->view.session.at("a").state, "y");  // a repeated map name keeps the later value
  // The array form works at each level: the view is [session, lease], and a Src is [state,
  // project_id, updated_at, roles], which puts "p" in project_id.
  auto src = Saved::from_json_text(R"({"rev":1,"view":[{"s":["x","p",null,[]]},{}]})");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->view.session.at("s").project_id, "p");

  // Columns show how far the reader had got. For `{"rev":1.0}` the number ends at column 10 and is
  // refused there. A list where a map belongs is refused before its bracket is consumed: in the
  // lease row the colon is column 25 and the bracket 26, and the text says 25. View and Src do
  // accept arrays, but session and lease are maps and do not.
  wire_test::check_text_cases(
      [](const std::string& t) { return Saved::from_json_text(t); },
      {
          {"{\"rev\":-1,\"view\":{}}\n", "ok"},
          {R"({"rev":1,"view":{}} {"rev":2})", "trailing characters at line 1 column 21"},
          {R"([])", "invalid length 0, expected struct Saved with 2 elements at line 1 column 2"},
          {R"([7,{},1])", "trailing characters at line 1 column 7"},
          {R"({"view":{}})", "missing field `rev` at line 1 column 11"},
          {R"({"rev":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
          {R"({"rev":"1"})", R"(invalid type: string "1", expected i64 at line 1 column 10)"},
          {R"({"rev":1,"rev":2})", "duplicate field `rev` at line 1 column 14"},
          {R"({"rev":1,"view":null})", "invalid type: null, expected struct View at line 1 column 20"},
          {R"({"rev":1,"view":{"session":{"a":3}}})",
           "invalid type: integer `3`, expected struct Src at line 1 column 33"},
          {R"({"rev":1,"view":{"lease":[]}})",
           "invalid type: sequence, expected a map at line 1 column 25"},
          {R"({"rev":1,"view":{"session":{"a":{"roles":null}}}})",
           "invalid type: null, expected a sequence at line 1 column 45"},
          {R"({"rev":1,"view":{"session":{"a":{"state":1}}}})",
           "invalid type: integer `1`, expected a string at line 1 column 42"},
      });
}

}  // namespace
