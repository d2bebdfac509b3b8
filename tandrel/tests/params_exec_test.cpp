// Params of the "local_exec." and "inventory." methods.

#include "params/exec_params.h"

#include "params_test_support.h"

namespace {

using params_test::Case;
using params_test::outcome;
using namespace tandrel;

// Feeds JSON texts to the parameter records of command execution, working directories, previews
// and the inventory, and checks the answer of the reader. The table pairs a record's reader with a
// text and the exact outcome, while the value test parses good input and looks at the fields.
// Between them they separate three kinds of field: required, optional with null allowed, and
// defaulted, where the key may be left out but null is refused.
class ExecParams : public testing::TestWithParam<Case> {};

// Runs once for each table row. The reader in the row is an instance of outcome for one record
// type, which also checks the error code and that the params stay unchanged.
TEST_P(ExecParams, Refusal) {
  EXPECT_EQ(GetParam().read(GetParam().params), GetParam().expected);
}

// The port rows walk the edges of an i64: 80 and -1 pass, 80.0 is an invalid type because of its
// decimal point, and 9223372036854775808 is an invalid value, being one above the largest i64. In
// array form the position picks the field, so one element is too short for the two required by
// RemoveDirParams, and a fourth is too many for PreviewRestartParams. The wording follows the
// field's type: a 5 as path is refused with "path string" in SetWorkdirParams but with "a string"
// in AuthorizeParams.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecParams,
    testing::Values(
        Case{outcome<LocalExecCancelParams>, "absent", "missing field `session_id`"},
        Case{outcome<LocalExecCancelParams>, R"({"session_id":"s","kill_background":null})",
             "invalid type: null, expected a boolean"},
        Case{outcome<LocalExecCancelParams>, R"({"session_id":"s","request_id":null})", "ok"},
        Case{outcome<SetWorkdirParams>, R"({"project_id":"p","path":5})",
             "invalid type: integer `5`, expected path string"},
        Case{outcome<SetWorkdirParams>, R"({"project_id":"p"})", "missing field `path`"},
        Case{outcome<AddDirParams>, R"({"project_id":"p","path":"/x","note":null})",
             "invalid type: null, expected a string"},
        Case{outcome<RemoveDirParams>, R"(["p"])", "invalid length 1, expected struct P with 2 elements"},
        Case{outcome<ListDirsParams>, R"({"project_id":["p"]})",
             "invalid type: sequence, expected a string"},
        Case{outcome<AuthorizeParams>, R"({"session_id":"s","path":5})",
             "invalid type: integer `5`, expected a string"},
        Case{outcome<AuthorizeParams>, R"({"session_id":"s","path":null,"scope":"machine"})", "ok"},
        Case{outcome<ConfirmAnswerParams>, R"({"id":"c"})", "missing field `allow`"},
        Case{outcome<ConfirmAnswerParams>, R"({"id":"c","allow":0})",
             "invalid type: integer `0`, expected a boolean"},
        Case{outcome<PreviewRestartParams>, "absent", "missing field `session_id`"},
        Case{outcome<PreviewRestartParams>, R"({"session_id":"s","port":80})", "ok"},
        Case{outcome<PreviewRestartParams>, R"({"session_id":"s","port":80.0})",
             "invalid type: floating point `80.0`, expected i64"},
        Case{outcome<PreviewRestartParams>, R"({"session_id":"s","port":"80"})",
             "invalid type: string \"80\", expected i64"},
        Case{outcome<PreviewRestartParams>, R"({"session_id":"s","port":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{outcome<PreviewRestartParams>, R"({"session_id":"s","port":-1,"wait_seconds":null})", "ok"},
        Case{outcome<PreviewRestartParams>, R"(["s",3000,-5,1])",
             "invalid length 4, expected fewer elements in array"},
        Case{outcome<InventoryListParams>, "absent", "ok"},
        Case{outcome<ScanResultsParams>, "absent", "ok"},
        Case{outcome<ScanResultsParams>, R"({"rescan":null})", "invalid type: null, expected a boolean"},
        Case{outcome<InventorySyncSetParams>, "absent", "missing field `enabled`"},
        Case{outcome<SyncSelectedParams>, "absent", "ok"},
        Case{outcome<SyncSelectedParams>, R"({"add":null})", "invalid type: null, expected a sequence"},
        Case{outcome<SyncSelectedParams>, R"({"add":[{"family":"f","kind":"skill","name":"n"}]})",
             "missing field `scope`"},
        Case{outcome<SyncSelectedParams>, R"({"remove":["x"]})",
             "invalid type: string \"x\", expected struct ItemKey"},
        Case{outcome<SyncSelectedParams>, R"({"remove":[["f","skill","user"]]})",
             "invalid length 3, expected struct ItemKey with 4 elements"},
        Case{outcome<ItemSetEnabledParams>, R"({"enabled":true})", "missing field `item_id`"},
        Case{outcome<PromoteParams>, R"({"item_id":"i","secret_bindings":null})",
             "invalid type: null, expected a map"},
        Case{outcome<PromoteParams>, R"({"item_id":"i","secret_bindings":{"a":"x","b":1}})",
             "invalid type: integer `1`, expected a string"},
        Case{outcome<PromoteParams>, R"({"item_id":"i","acknowledge_hooks":null})",
             "invalid type: null, expected a boolean"}));

TEST(ExecParamsValues, DefaultsListsAndMaps) {
  // Leaving out both keys gives an empty optional for "request_id" and false for
  // "kill_background". With null they part ways: the table accepts it for the first and refuses it
  // for the second.
  auto cancel = parse_params<LocalExecCancelParams>(params_test::params_of(R"({"session_id":"s"})"));
  ASSERT_TRUE(cancel.has_value());
  EXPECT_FALSE(cancel->request_id.has_value());
  EXPECT_FALSE(cancel->kill_background);

  auto add = parse_params<AddDirParams>(params_test::params_of(R"({"project_id":"p","path":"/x"})"));
  ASSERT_TRUE(add.has_value());
  // A missing note reads as empty text, so it can't be told from a note sent as "".
  EXPECT_EQ(add->note, "");

  // Negative numbers fit the i64 fields, so the reader lets them through.
  auto restart = parse_params<PreviewRestartParams>(
      params_test::params_of(R"({"session_id":"s","port":-1,"wait_seconds":-2})"));
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->port, -1);  // the range check is the handler's
  EXPECT_EQ(restart->wait_seconds, -2);

  // The keys are sent as zeta, alpha but iterate from alpha, so the order of the request is lost
  // in this map.
  auto promote = parse_params<PromoteParams>(
      params_test::params_of(R"({"item_id":"i","secret_bindings":{"zeta":"1","alpha":"2"}})"));
  ASSERT_TRUE(promote.has_value());
  // Stops the test here on a wrong size, since begin() of an empty map must not be dereferenced.
  ASSERT_EQ(promote->secret_bindings.size(), 2u);
  EXPECT_EQ(promote->secret_bindings.begin()->first, "alpha");
  EXPECT_FALSE(promote->acknowledge_hooks);

  // Mixes both forms of an item key in one list: objects, and an array read by position as family,
  // kind, scope, name.
  auto selected = parse_params<SyncSelectedParams>(params_test::params_of(
      R"({"add":[{"family":"f","kind":"skill","scope":"user","name":"n","x":1},["f","mcp","project","m"],
                 {"family":"f","kind":"skill","scope":"user","name":"n"}]})"));
  ASSERT_TRUE(selected.has_value());
  ASSERT_EQ(selected->add.size(), 3u);  // order and repetitions kept
  EXPECT_EQ(selected->add[1].kind, "mcp");
  // Equal even though the first object carried an extra "x": unknown keys inside a nested record
  // are dropped and leave no trace in the value.
  EXPECT_EQ(selected->add[0], selected->add[2]);
  // A list that was not sent reads as empty, the same as one sent as [].
  EXPECT_TRUE(selected->remove.empty());
}

}  // namespace
