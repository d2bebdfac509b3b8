// Params of "helper.init", "auth.set" and "helper.shutdown".

#include "params/host_params.h"

#include "params_test_support.h"

namespace {

using params_test::Case;
using params_test::outcome;
using tandrel::Auth;
using tandrel::InitParams;
using tandrel::ShutdownParams;

// Checks how the start-up, sign-in and shutdown parameters are read, both as refusals with their
// exact text and as parsed values. The table covers wrong types, missing fields and array lengths;
// the value test covers defaults, the order of fields in array form and the largest expiry time.
// Unlike many other records, InitParams and Auth appear under their own names in the messages, so
// renaming them there would change what the desktop receives.
class HostParams : public testing::TestWithParam<Case> {};

// The expected text is compared in full, so a row fails on a change of wording as well as on a
// change of verdict.
TEST_P(HostParams, Refusal) {
  EXPECT_EQ(GetParam().read(GetParam().params), GetParam().expected);
}

// Left without its closing brace on purpose: a case adds "}" alone, or more keys and then the
// brace.
const std::string kInit =
    R"({"data_dir":"/d","client_device_id":"c","device_name":"n","client_version":"1")";

// The three-element array is reported as length 4, not 3. Position four is the platform, which has
// a default and is filled in; reading then stops at position five, the required client version,
// with four fields done. A negative expiry is an invalid value, while 1.5 and "5" are invalid
// types.
INSTANTIATE_TEST_SUITE_P(
    Table, HostParams,
    testing::Values(
        Case{outcome<InitParams>, kInit + "}", "ok"},
        Case{outcome<InitParams>, "null", "invalid type: null, expected struct InitParams"},
        Case{outcome<InitParams>, "5", "invalid type: integer `5`, expected struct InitParams"},
        Case{outcome<InitParams>, "absent", "missing field `data_dir`"},
        Case{outcome<InitParams>, kInit + R"(,"platform":null})",
             "invalid type: null, expected a string"},
        Case{outcome<InitParams>, R"({"data_dir":7})",
             "invalid type: integer `7`, expected path string"},
        Case{outcome<InitParams>, kInit + R"(,"legacy_data_dirs":["/a",3]})",
             "invalid type: integer `3`, expected path string"},
        Case{outcome<InitParams>, kInit + R"(,"zorvick_base":null,"legacy_data_dirs":null})", "ok"},
        Case{outcome<InitParams>, R"(["/d","c","n"])",
             "invalid length 4, expected struct InitParams with 8 elements"},
        Case{outcome<InitParams>, R"(["/d","c","n","linux","1","b","f",[],"x"])",
             "invalid length 9, expected fewer elements in array"},
        Case{outcome<Auth>, R"({"access_token":"t","expires_at":5})", "ok"},
        Case{outcome<Auth>, R"({"access_token":"t","expires_at":-5})",
             "invalid value: integer `-5`, expected u64"},
        Case{outcome<Auth>, R"({"access_token":"t","expires_at":1.5})",
             "invalid type: floating point `1.5`, expected u64"},
        Case{outcome<Auth>, R"({"access_token":"t","expires_at":"5"})",
             "invalid type: string \"5\", expected u64"},
        Case{outcome<Auth>, R"({"expires_at":5})", "missing field `access_token`"},
        Case{outcome<Auth>, "[]", "invalid length 0, expected struct Auth with 3 elements"},
        Case{outcome<Auth>, "true", "invalid type: boolean `true`, expected struct Auth"},
        Case{outcome<ShutdownParams>, "absent", "ok"},
        Case{outcome<ShutdownParams>, R"({"mode":5})", "invalid type: integer `5`, expected a string"},
        Case{outcome<ShutdownParams>, "null", "invalid type: null, expected struct P"}));

TEST(HostParamsValues, InitDefaultsAndArrayForm) {
  auto p = tandrel::parse_params<InitParams>(params_test::params_of(kInit + "}"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->platform, "macos");
  EXPECT_EQ(p->data_dir, std::filesystem::path("/d"));
  EXPECT_FALSE(p->zorvick_base.has_value());
  // Leaving the list out keeps the optional empty, which differs from sending [] as below.
  EXPECT_FALSE(p->legacy_data_dirs.has_value());

  // Fixes the positions: platform fourth, "basic_auth_file" seventh, the legacy list eighth. Null
  // holds the place of an optional field.
  auto a = tandrel::parse_params<InitParams>(
      params_test::params_of(R"(["/d","c","n","linux","1",null,"/f",[]])"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->platform, "linux");
  EXPECT_EQ(a->basic_auth_file, "/f");
  ASSERT_TRUE(a->legacy_data_dirs.has_value());  // present and empty: imports nothing
  EXPECT_TRUE(a->legacy_data_dirs->empty());

  // The expiry is 2^64 - 1, which a double can't hold exactly, so a detour through floating point
  // would show here. The null "user_id" and the unknown "auth" key are both accepted.
  auto auth = tandrel::parse_params<Auth>(params_test::params_of(
      R"({"access_token":"t","expires_at":18446744073709551615,"user_id":null,"auth":1})"));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->expires_at, UINT64_MAX);
  EXPECT_FALSE(auth->user_id.has_value());
}

}  // namespace
