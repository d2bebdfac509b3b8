// Params of the device, harness, local-run and handoff methods.

#include "params/service_params.h"

#include "params_test_support.h"

namespace {

using params_test::Case;
using params_test::outcome;
using namespace tandrel;

// Checks the parameter records for devices, harnesses, local runs, approvals and handoffs,
// including records nested inside others. The table shows which fault is reported when there are
// several, and the value test shows what good input turns into. Two reading styles meet here: an
// ordinary record is walked in the order of its keys and stops at the first fault, while an
// approval answer settles its "session_id" before the rest and has no array form.
class ServiceParams : public testing::TestWithParam<Case> {};

// The row supplies both the record type, through its function pointer, and the text, so records of
// different types can share one table.
TEST_P(ServiceParams, Refusal) {
  EXPECT_EQ(GetParam().read(GetParam().params), GetParam().expected);
}

// The two HarnessModelsParams rows hold the same faults in opposite order, and the key written
// first is the one reported; sorting keys before the walk would break one of them. A missing field
// is reported only when the keys present are good. A nested message needs its own "session_id":
// the outer one does not stand in for it, hence the refusal of a message with only "clientMsgId".
// Nested records may use array form too, as in ["s",["m","s"],"opus"], where the fourth field is
// simply left off.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceParams,
    testing::Values(
        Case{outcome<DevicesRegisterParams>, "absent", "ok"},
        Case{outcome<DevicesRegisterParams>, R"({"refresh":null})",
             "invalid type: null, expected a boolean"},
        Case{outcome<DevicesRevokeParams>, "absent", "missing field `device_id`"},
        Case{outcome<HarnessModelsParams>, R"({"refresh":"yes","kind":5})",
             "invalid type: string \"yes\", expected a boolean"},
        Case{outcome<HarnessModelsParams>, R"({"kind":5,"refresh":"yes"})",
             "invalid type: integer `5`, expected a string"},
        Case{outcome<HarnessModelsParams>, R"({"refresh":true})", "missing field `kind`"},
        Case{outcome<SetDefaultHarnessParams>, R"({"kind":"codex","other":[1]})", "ok"},
        Case{outcome<SetDefaultHarnessParams>, R"(["codex"])", "ok"},
        Case{outcome<SetDefaultHarnessParams>, R"(["codex","x"])",
             "invalid length 2, expected fewer elements in array"},
        Case{outcome<SessionIdParams>, "absent", "missing field `session_id`"},
        Case{outcome<SessionIdParams>, "null", "invalid type: null, expected struct P"},
        Case{outcome<SessionIdParams>, "[]", "invalid length 0, expected struct P with 1 element"},
        Case{outcome<LocalRunStartParams>, R"({"session_id":"s","initial_message":null})", "ok"},
        Case{outcome<LocalRunStartParams>, R"({"session_id":"s","initial_message":"hi"})",
             "invalid type: string \"hi\", expected struct ClientMessage"},
        Case{outcome<LocalRunStartParams>, R"({"session_id":"s","initial_message":{"session_id":"s"}})",
             "missing field `clientMsgId`"},
        Case{outcome<LocalRunStartParams>, R"(["s",["m","s"],"opus"])", "ok"},
        Case{outcome<LocalRunStartParams>, "[]", "invalid length 0, expected struct P with 4 elements"},
        Case{outcome<LocalRunSendParams>, R"({"session_id":"s","message":{"clientMsgId":"m"}})",
             "missing field `session_id`"},
        Case{outcome<LocalRunSendParams>, R"({"session_id":"s"})", "missing field `message`"},
        Case{outcome<LocalRunSendParams>,
             R"({"session_id":"s","message":{"clientMsgId":"m","session_id":"s","attachments":null}})",
             "invalid type: null, expected a sequence"},
        Case{outcome<LocalRunSendParams>,
             R"({"session_id":"s","message":{"clientMsgId":"m","session_id":"s","attachments":[["k"]]}})",
             "invalid length 1, expected struct Attachment with 4 elements"},
        Case{outcome<LocalRunSendParams>, R"({"session_id":"s","message":"m"})",
             "invalid type: string \"m\", expected struct ClientMessage"},
        Case{outcome<AnswerApprovalParams>, R"({"approval_id":"a","decision":"allow"})",
             "missing field `session_id`"},
        Case{outcome<AnswerApprovalParams>, R"({"approval_id":"a"})", "missing field `session_id`"},
        Case{outcome<AnswerApprovalParams>, R"({"session_id":"s","approval_id":"a"})",
             "missing field `decision`"},
        Case{outcome<AnswerApprovalParams>, R"({"session_id":"s","decision":"allow"})",
             "missing field `approval_id`"},
        Case{outcome<AnswerApprovalParams>,
             R"({"session_id":"s","approval_id":7,"decision":"allow"})",
             "invalid type: integer `7`, expected a string"},
        // A faulty answer key waits for the walk; a faulty "session_id" is reported at once.
        Case{outcome<AnswerApprovalParams>, R"({"approval_id":7,"session_id":5})",
             "invalid type: integer `5`, expected a string"},
        Case{outcome<AnswerApprovalParams>, R"({"approval_id":7})", "missing field `session_id`"},
        Case{outcome<AnswerApprovalParams>, R"({"session_id":"s","approval_id":"a","decision":"x","remember":"yes"})",
             "invalid type: string \"yes\", expected a boolean"},
        Case{outcome<AnswerApprovalParams>, R"(["s","a","allow"])",
             "invalid type: sequence, expected struct P"},
        Case{outcome<AnswerApprovalParams>, "null", "invalid type: null, expected struct P"},
        Case{outcome<HandoffStartParams>, R"({"session_id":"s"})", "missing field `to_side`"},
        Case{outcome<HandoffStartParams>, R"({"session_id":"s","to_side":"local","local_permission_mode":null})", "ok"},
        Case{outcome<HandoffExportParams>, R"({"session_id":"s","path":false})",
             "invalid type: boolean `false`, expected path string"}));

TEST(ServiceParamsValues, NestedMessageAndAnswer) {
  // The size of -1 and the epoch of -3 must come through unchanged, so both fields are signed and
  // their ranges are not checked while reading.
  auto start = parse_params<LocalRunStartParams>(params_test::params_of(
      R"({"session_id":"s","initial_message":{"clientMsgId":"m","session_id":"s","text":"hi",
          "attachments":[{"kind":"file","ref":"r","size":-1}],"control_epoch":-3}})"));
  ASSERT_TRUE(start.has_value());
  // Guards the accesses below, since the message is optional and null or a missing key would leave
  // it empty.
  ASSERT_TRUE(start->initial_message.has_value());
  EXPECT_EQ(start->initial_message->text, "hi");
  // Checked before the index, because reading element 0 of an empty list would be undefined.
  ASSERT_EQ(start->initial_message->attachments.size(), 1u);
  EXPECT_EQ(start->initial_message->attachments[0].size, -1);
  EXPECT_EQ(start->initial_message->control_epoch, -3);

  // The session id lands on the outer record and the remaining keys in args. The unknown "extra"
  // key is ignored.
  auto answer = parse_params<AnswerApprovalParams>(params_test::params_of(
      R"({"session_id":"s","approval_id":"a","decision":"maybe","extra":1,"answer":null})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->session_id, "s");
  EXPECT_EQ(answer->args.approval_id, "a");
  EXPECT_EQ(answer->args.decision, "maybe");  // judged later by the agent adapter
  // An answer sent as null and a "remember" that was never sent end up alike, as empty optionals.
  // A decision such as "maybe" is no reason to refuse, but "remember" must be a boolean if it is
  // present, as the table shows.
  EXPECT_FALSE(answer->args.answer.has_value());
  EXPECT_FALSE(answer->args.remember.has_value());

  // One element is enough, since the second field has a default: "codex" fills the kind and
  // refresh falls back to false. An empty array would have no kind to read.
  auto models = parse_params<HarnessModelsParams>(params_test::params_of(R"(["codex"])"));
  ASSERT_TRUE(models.has_value());
  EXPECT_FALSE(models->refresh);

  // A request line naming a key twice has already kept the last value.
  auto stop = parse_params<SessionIdParams>(
      params_test::params_of(R"({"session_id":"a","session_id":"b"})"));
  ASSERT_TRUE(stop.has_value());
  // The record meets the key once, with "b", so there is no duplicate for it to refuse.
  EXPECT_EQ(stop->session_id, "b");
}

}  // namespace
