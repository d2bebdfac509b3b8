// Reading of the server's handoff record and the three handoff event payloads.

#include <gtest/gtest.h>

#include "handoff/handoff_wire.h"
#include "wire_cases.h"

namespace {

using namespace handoff;
using wire_test::Case;
using testing_support::json_of;

// Binds a table of cases to one record type. Each row pairs JSON text with either "ok" or the
// exact refusal text, so a reworded message fails here as surely as a changed rule does.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
  wire_test::check_cases([](const json::Value& v) { return T::from_value(v); }, cases);
}

TEST(WireHandoff, RequestedForms) {
  // The array form fills the fields by position, and the optional ones at the end may be left off:
  // three elements are enough for a record of five.
  auto r = Requested::from_value(json_of(R"(["h","s","local"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_side, "local");
  EXPECT_FALSE(r->client_device_id);
  EXPECT_FALSE(r->expected_control_epoch);

  // A key the record does not know, such as project_id, is passed over, and a null epoch reads as
  // absent. 9223372036854775808 is one more than an i64 can hold, so it is refused as an invalid
  // value, while 1.5 is refused as the wrong type.
  check_cases<Requested>({
      {R"({"handoff_id":"h","session_id":"s","to_side":"local","project_id":"p"})", "ok"},
      {R"({"handoff_id":"h","session_id":"s","to_side":"local","expected_control_epoch":null})",
       "ok"},
      {R"({"handoff_id":"h","session_id":"s","to_side":"local","expected_control_epoch":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"handoff_id":"h","session_id":"s","to_side":"local",)"
       R"("expected_control_epoch":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["h","s"])", "invalid length 2, expected struct Requested with 5 elements"},
      {R"(["h","s","local",null,null,1])", "invalid length 6, expected fewer elements in array"},
  });
  // The epoch is signed and has no floor at zero, so -3 comes through as given.
  auto neg = Requested::from_value(
      json_of(R"({"handoff_id":"h","session_id":"s","to_side":"l","expected_control_epoch":-3})"));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->expected_control_epoch, -3);
}

TEST(WireHandoff, DoneAndReclaimed) {
  // A null failure is accepted, but status must be present. The last four rows show that a value
  // which is neither object nor array is refused by its JSON type, with strings, booleans and
  // integers quoted in the text.
  check_cases<Done>({
      {R"({"handoff_id":"h","session_id":"s","to_side":"cloud","status":"resumed","failure":null})",
       "ok"},
      {R"({"handoff_id":"h","session_id":"s","to_side":"cloud"})", "missing field `status`"},
      {R"("done")", R"(invalid type: string "done", expected struct Done)"},
      {R"(true)", "invalid type: boolean `true`, expected struct Done"},
      {R"(5)", "invalid type: integer `5`, expected struct Done"},
      {R"(null)", "invalid type: null, expected struct Done"},
  });
  // The length reported is the position of the first required element that is absent, not the size
  // of the array. The second element is optional, so `["s"]` passes over it and stops at the
  // third, client_device_id, which gives 2 just as `["s",null]` does.
  check_cases<ReclaimedEvent>({
      {R"(["s"])", "invalid length 2, expected struct ReclaimedEvent with 4 elements"},
      {R"(["s",null])", "invalid length 2, expected struct ReclaimedEvent with 4 elements"},
      {R"({"session_id":"s"})", "missing field `client_device_id`"},
  });
  auto r = ReclaimedEvent::from_value(json_of(R"(["s",null,"c"])"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->handoff_id);
  EXPECT_FALSE(r->control_epoch);
  EXPECT_EQ(r->client_device_id, "c");
}

TEST(WireHandoff, HandoffRecord) {
  auto h = Handoff::from_value(json_of(
      R"({"handoff_id":"h","session_id":"s","from_side":"cloud","to_side":"local",)"
      R"("status":"Transferring","forced":null,"control_epoch":4,"cloud_last_seq":9})"));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->forced);
  EXPECT_EQ(h->status, "Transferring");  // passed on unchanged, case and all
  EXPECT_EQ(h->control_epoch, 4);
  EXPECT_EQ(h->cloud_last_seq, 9);

  // The same counting applies here: after six elements the seventh is optional and the eighth,
  // status, is required, so the text says 7. Eight elements therefore suffice, and a sixteenth is
  // one too many for 15 fields.
  check_cases<Handoff>({
      {R"({"handoff_id":"h","session_id":"s","to_side":"local"})", "missing field `from_side`"},
      {R"({"handoff_id":"h","session_id":"s","from_side":"c","to_side":"l","status":"x",)"
       R"("forced":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"(["h","s",null,null,"cloud","local"])",
       "invalid length 7, expected struct Handoff with 15 elements"},
      {R"(["h","s",null,null,"cloud","local",null,"failed"])", "ok"},
      {R"(["h","s",null,null,"c","l",null,"x",null,null,null,null,null,null,null,null])",
       "invalid length 16, expected fewer elements in array"},
  });
}

TEST(WireHandoff, ListRefusalNamesTheElement) {
  auto ok = Handoff::list_from_value(json_of(R"([["h","s",null,null,"c","l",null,"x"]])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);

  // One bad element refuses the whole list. The message comes from the element itself, and `where`
  // adds its zero-based index, so the second entry is `[1]`.
  auto bad = Handoff::list_from_value(
      json_of(R"([["h","s",null,null,"c","l",null,"x"],{"handoff_id":"h2"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `session_id`");
  EXPECT_EQ(bad.error().where, "[1]");

  // The list must be the bare array; an object that wraps it under a key is not unwrapped.
  auto not_list = Handoff::list_from_value(json_of(R"({"handoffs":[]})"));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

}  // namespace
