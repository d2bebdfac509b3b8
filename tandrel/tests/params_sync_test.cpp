// Params of the "sync." methods.

#include "params/sync_params.h"

#include "params_test_support.h"

namespace {

using params_test::Case;
using params_test::outcome;
using namespace tandrel;

// Checks the parameter records of folder syncing: which texts are refused and with what message,
// and how accepted ones are stored. Only shape and type are tested here, so a direction can be a
// string of any content at this level. Most cases turn on the array form, where a record accepts
// fewer elements if the fields left over may be absent, but never more than it has fields.
class SyncParams : public testing::TestWithParam<Case> {};

// A row passes only on an exact match, so "ok" also proves that unknown keys or null raised no
// error where the row has them.
TEST_P(SyncParams, Refusal) {
  EXPECT_EQ(GetParam().read(GetParam().params), GetParam().expected);
}

// SyncOnceParams shows the length rule in full: one or two elements pass, none is refused because
// the folder id is required, and three are too many. The count in the message is that of fields
// for a short array, with "element" in the singular for one field. An empty "excludes" list is
// valid, but a missing or null one is not, so clearing the list has to be asked for explicitly.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncParams,
    testing::Values(
        Case{outcome<SyncOnceParams>, R"(["f1","push"])", "ok"},
        Case{outcome<SyncOnceParams>, R"(["f1"])", "ok"},
        Case{outcome<SyncOnceParams>, "[]", "invalid length 0, expected struct P with 2 elements"},
        Case{outcome<SyncOnceParams>, R"(["a","b","c"])",
             "invalid length 3, expected fewer elements in array"},
        Case{outcome<SyncOnceParams>, "absent", "missing field `sync_folder_id`"},
        Case{outcome<SyncOnceParams>, R"({"sync_folder_id":"f","direction":7})",
             "invalid type: integer `7`, expected a string"},
        Case{outcome<PauseParams>, R"({"sync_folder_id":"f"})", "missing field `paused`"},
        Case{outcome<PauseParams>, R"({"sync_folder_id":"f","paused":"true"})",
             "invalid type: string \"true\", expected a boolean"},
        Case{outcome<PauseParams>, R"({"sync_folder_id":"f","paused":true,"extra":null})", "ok"},
        Case{outcome<SetExcludeParams>, R"({"sync_folder_id":"f","excludes":[]})", "ok"},
        Case{outcome<SetExcludeParams>, R"({"sync_folder_id":"f"})", "missing field `excludes`"},
        Case{outcome<SetExcludeParams>, R"({"sync_folder_id":"f","excludes":null})",
             "invalid type: null, expected a sequence"},
        Case{outcome<SetExcludeParams>, R"({"sync_folder_id":"f","excludes":["a",1]})",
             "invalid type: integer `1`, expected a string"},
        Case{outcome<UnauthorizeParams>, "null", "invalid type: null, expected struct P"},
        Case{outcome<UnauthorizeParams>, R"(["f"])", "ok"},
        Case{outcome<UnauthorizeParams>, "[]", "invalid length 0, expected struct P with 1 element"},
        Case{outcome<UnauthorizeParams>, R"(["f","g"])",
             "invalid length 2, expected fewer elements in array"},
        Case{outcome<UnauthorizeParams>, R"("f")", "invalid type: string \"f\", expected struct P"},
        Case{outcome<AuthorizeFolderParams>, R"({"project_id":"p","path":1})",
             "invalid type: integer `1`, expected path string"},
        Case{outcome<ListConflictsParams>, R"({"sync_folder_id":"f","status":null})", "ok"},
        Case{outcome<ConflictDiffParams>, "absent", "missing field `conflict_id`"},
        Case{outcome<ResolveConflictParams>, R"({"conflict_id":"c"})", "missing field `choice`"}));

TEST(SyncParamsValues, ArrayFormAndUnknownKeys) {
  // In array form the position alone gives the meaning: first the folder id, then the direction.
  auto retry = parse_params<SyncOnceParams>(params_test::params_of(R"(["f1","push"])"));
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->sync_folder_id, "f1");
  EXPECT_EQ(retry->direction, "push");

  // "auth" is acted on by the routing first; to the record it is just an unknown key.
  auto pause = parse_params<PauseParams>(params_test::params_of(
      R"({"auth":{"access_token":"t","expires_at":1},"sync_folder_id":"f","paused":true})"));
  // Passing here shows that the nested object under "auth" is skipped without being checked
  // against this record, even though it comes before the known keys.
  ASSERT_TRUE(pause.has_value());
  EXPECT_TRUE(pause->paused);

  auto excludes = parse_params<SetExcludeParams>(
      params_test::params_of(R"({"sync_folder_id":"f","excludes":["b","a","b"]})"));
  ASSERT_TRUE(excludes.has_value());
  // The list keeps its order and its repeated "b"; reading it into a set or sorting it would fail
  // here.
  EXPECT_EQ(excludes->excludes, (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
