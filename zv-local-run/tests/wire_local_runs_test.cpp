// Reading and writing of the local-run wire records: messages, attachments, approval answers
// and run registrations, in their object and array forms.

#include <gtest/gtest.h>

#include <string>

#include "harness/local_run_wire.h"
#include "json/write.h"
#include "wire_cases.h"

namespace {

using namespace local_runs;

using testing_support::json_of;

// T appears nowhere in the parameters, so it cannot be deduced from the braced rows and each call
// has to spell out the record type.
template <class T>
void check_cases(std::initializer_list<wire_test::Case> cases) {
  wire_test::check_cases([](const json::Value& v) { return T::from_value(v); }, cases);
}

TEST(WireLocalRuns, AttachmentReadsAndWritesBack) {
  // The unknown key is dropped on reading and so does not come back on writing. Absent optional
  // fields are left out of the output rather than written as null.
  auto a = Attachment::from_value(json_of(R"({"kind":"k","ref":"r","extra":1})"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->name);
  EXPECT_FALSE(a->size);
  EXPECT_EQ(json::to_string(a->serialize()), R"({"kind":"k","ref":"r"})");

  // The output order is fixed as kind, ref, name, size whatever order the input had. A size of -1
  // is kept, since the reader checks that it is an i64 and not that it is sensible.
  auto b = Attachment::from_value(json_of(R"({"size":-1,"name":"n","ref":"r","kind":"k"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(json::to_string(b->serialize()), R"({"kind":"k","ref":"r","name":"n","size":-1})");

  auto c = Attachment::from_value(json_of(R"(["k","r"])"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, "k");
  EXPECT_EQ(c->ref, "r");
}

TEST(WireLocalRuns, AttachmentRefusals) {
  // A null size counts as absent, but 1.0 is refused even though it is a whole number, because the
  // check is on how the number is written. Keys match by exact case, so `Kind` is an unknown key
  // and `kind` is then reported missing.
  check_cases<Attachment>({
      {R"({"kind":"k","ref":"r","size":null})", "ok"},
      {R"({"kind":"k","ref":"r","size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"k","ref":"r","size":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"kind":"k","ref":"r","size":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"({"kind":"k"})", "missing field `ref`"},
      {R"({"Kind":"k","ref":"r"})", "missing field `kind`"},
      {R"(["k"])", "invalid length 1, expected struct Attachment with 4 elements"},
      {R"(["k","r",null,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("k")", R"(invalid type: string "k", expected struct Attachment)"},
  });
}

TEST(WireLocalRuns, ClientMessageReading) {
  // The key names mix two styles: clientMsgId beside session_id. The spelling client_msg_id is
  // treated as unknown, which leaves the required field missing. Attachments may be left out or
  // empty but not null, and a fault inside one attachment surfaces with that attachment's own
  // message.
  check_cases<ClientMessage>({
      {R"({"clientMsgId":"m","session_id":"s"})", "ok"},
      {R"({"clientMsgId":"m","session_id":"s","attachments":[]})", "ok"},
      {R"({"clientMsgId":"m"})", "missing field `session_id`"},
      {R"({"session_id":"s"})", "missing field `clientMsgId`"},
      {R"({"client_msg_id":"m","session_id":"s"})", "missing field `clientMsgId`"},
      {R"({"clientMsgId":"m","session_id":"s","attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"clientMsgId":"m","session_id":"s","attachments":[{"kind":"k"}]})",
       "missing field `ref`"},
      {R"({"clientMsgId":"m","session_id":"s","text":5})",
       "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct ClientMessage with 7 elements"},
  });

  // Two elements cover the required fields, and the other five fall back to their defaults: an
  // empty list for attachments and no value for text and control_epoch.
  auto m = ClientMessage::from_value(json_of(R"(["m1","s1"])"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_TRUE(m->attachments.empty());
  EXPECT_FALSE(m->control_epoch);
}

TEST(WireLocalRuns, ClientMessageWriterOrderAndOmissions) {
  // The input keys come in reverse to show that the writer sets its own order. The attachment is
  // given as an array, `["k","r"]`, and is written back as an object, so the form that was read is
  // not remembered.
  auto m = ClientMessage::from_value(json_of(
      R"({"reasoning_effort":"high","model":"m","control_epoch":-2,"attachments":[["k","r"]],)"
      R"("text":"hi","session_id":"s","clientMsgId":"c"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(json::to_string(m->serialize()),
            R"({"clientMsgId":"c","session_id":"s","text":"hi","attachments":[{"kind":"k",)"
            R"("ref":"r"}],"control_epoch":-2,"model":"m","reasoning_effort":"high"})");

  // An empty attachment list is left out altogether, not written as `[]`, so a bare message has
  // just its two required keys.
  ClientMessage bare{"c", "s"};
  EXPECT_EQ(json::to_string(bare.serialize()), R"({"clientMsgId":"c","session_id":"s"})");
}

TEST(WireLocalRuns, AnswerApprovalArgsReading) {
  // The decision is not checked against a set of words, so "maybe" reads as well as "allow". The
  // record has four elements, approval_id, decision, remember and answer; session_id is not among
  // them and is skipped like other unknown keys. That is why `["a"]` already holds approval_id and
  // stops at length 1, where decision should be.
  check_cases<AnswerApprovalArgs>({
      {R"({"approval_id":"a","decision":"maybe"})", "ok"},
      {R"({"approval_id":"a","decision":"allow","remember":null,"answer":null})", "ok"},
      {R"({"approval_id":"a","decision":"allow","remember":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"approval_id":"a","decision":"allow","answer":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"session_id":"s","approval_id":"a"})", "missing field `decision`"},
      {R"(["a"])", "invalid length 1, expected struct AnswerApprovalArgs with 4 elements"},
  });
  // With remember and answer left out the record still reads, and both stay without a true value.
  // The extra session_id does not disturb the fields around it.
  auto a = AnswerApprovalArgs::from_value(
      json_of(R"({"session_id":"s","approval_id":"a","decision":"allow"})"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->answer);
  EXPECT_FALSE(a->remember);
  EXPECT_EQ(a->decision, "allow");
}

TEST(WireLocalRuns, LocalRunReading) {
  // Here control_epoch is required, unlike in ClientMessage, so null is a type error instead of an
  // absence. Negative epochs are still accepted.
  check_cases<LocalRun>({
      {R"({"run_id":"r","control_epoch":-3})", "ok"},
      {R"({"run_id":"r","control_epoch":null})", "invalid type: null, expected i64"},
      {R"({"run_id":"r"})", "missing field `control_epoch`"},
      {R"({"control_epoch":1})", "missing field `run_id`"},
      {R"(["r"])", "invalid length 1, expected struct LocalRun with 2 elements"},
      {R"(null)", "invalid type: null, expected struct LocalRun"},
  });
  // By position, run_id comes first and control_epoch second.
  auto r = LocalRun::from_value(json_of(R"(["r",7])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->control_epoch, 7);
}

}  // namespace
