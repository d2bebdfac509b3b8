// Checking the desktop's policy changes (first bad key only, unknown keys dropped, the limits
// at their edges) and the policy view with its defaults.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "policy/policy_patch.h"

namespace {

using testing_support::json_of;

// Tests the two directions of the execution policy: validating a patch sent by the desktop, and
// building the view from a stored answer. Validation is strict and gives either a reduced patch or
// one message, while the view is lenient and fills gaps with defaults. Two small generators build
// objects and arrays of a chosen size, so that the limits can be tested on both sides. Results are
// compared as written JSON, which makes key order part of what is checked.
std::string vars(std::size_t n) {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"V" : "\"V") + std::to_string(i) + "\":\"x\"";
  return s + "}";
}
// Gives n distinct ids, for example ["s0","s1"] for 2 and [] for 0; the comma goes before each
// element but the first.
std::string ids(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  return s + "]";
}

TEST(ValidatePatch, Messages) {
  // The limit counts the bytes of the value alone: 4096 pass and 4097 are refused. The pair must
  // stay one apart to catch a comparison that is off by one.
  const std::string value4096 = R"({"env_overrides":{"A":")" + std::string(4096, 'v') + R"("}})";
  const std::string value4097 = R"({"env_overrides":{"A":")" + std::string(4097, 'v') + R"("}})";
  struct Case {
    std::string params;
    // Has three meanings: empty expects the patch back as it was sent, a leading brace expects
    // this exact JSON, and other text is an error message. Empty suits the long generated inputs,
    // which would otherwise be written twice.
    std::string want;  // the validated patch, or the error message
  };
  // A null counts as not sent, so it is dropped and checking goes on to the next key. The accepted
  // patch has an order of its own: "exec_roots" sent before "exec_scope" comes back after it.
  // Values are tested but not rewritten: "/b/../a" is absolute and stays as it is, and " a " keeps
  // its spaces, although an id of only spaces counts as empty. Params that are not an object, such
  // as [1], give an empty patch and no error.
  const Case cases[] = {
      {R"({"exec_enabled":"true"})", "exec_enabled must be a boolean"},
      {R"({"exec_enabled":null,"dispatch_enabled":1})", "dispatch_enabled must be a boolean"},
      {R"({"exec_enabled":null})", "{}"},
      {R"({"x":1,"exec_scope":"custom"})", R"({"exec_scope":"custom"})"},
      {R"({"exec_scope":"Global"})", "exec_scope must be one of global, project, custom"},
      {R"({"sensitive_paths_mode":"ask"})", "sensitive_paths_mode must be one of confirm, deny, allow"},
      {R"({"permission_cap":"all"})", "permission_cap must be one of full, auto, default"},
      {R"({"secret_allowlist_mode":"none"})", "secret_allowlist_mode must be one of all, list"},
      {R"({"exec_roots":["~/src"]})", "exec_roots must be absolute paths"},
      {R"({"exec_roots":"/a"})", "exec_roots must be absolute paths"},
      {R"({"exec_roots":[]})", R"({"exec_roots":[]})"},
      {R"({"exec_roots":["/b/../a"],"exec_scope":"project"})", R"({"exec_scope":"project","exec_roots":["/b/../a"]})"},
      {R"({"exec_scope":"x","exec_roots":["rel"]})", "exec_scope must be one of global, project, custom"},
      {R"({"env_overrides":)" + vars(64) + "}", ""},
      {R"({"env_overrides":)" + vars(65) + "}", "env_overrides: at most 64 variables"},
      {R"({"env_overrides":[]})", "env_overrides must be an object"},
      {R"({"env_overrides":{"1A":"x"}})", "env_overrides: invalid variable name 1A"},
      {R"({"env_overrides":{"A-B":"x"}})", "env_overrides: invalid variable name A-B"},
      {R"({"env_overrides":{"":"x"}})", "env_overrides: invalid variable name "},
      {R"({"env_overrides":{"a1":"x","_b":"y"}})", R"({"env_overrides":{"a1":"x","_b":"y"}})"},
      {value4096, ""},
      {value4097, "env_overrides: value of A must be a string of at most 4096 bytes"},
      {R"({"env_overrides":{"A":1}})", "env_overrides: value of A must be a string of at most 4096 bytes"},
      {R"({"secret_allowlist":)" + ids(200) + "}", ""},
      {R"({"secret_allowlist":)" + ids(201) + "}", "secret_allowlist must be at most 200 non-empty secret ids"},
      {R"({"secret_allowlist":["  "]})", "secret_allowlist must be at most 200 non-empty secret ids"},
      {R"({"secret_allowlist":{}})", "secret_allowlist must be an array of secret ids"},
      {R"({"secret_allowlist":[" a "]})", R"({"secret_allowlist":[" a "]})"},
      {R"([1])", "{}"},
  };
  for (const auto& c : cases) {
    auto got = policy::validate_patch(json_of(c.params));
    // Must come first, because the next branch looks at the first character of this string.
    if (c.want.empty()) {
      // Cuts the params to 80 characters, as the generated ones run to thousands and would flood
      // the failure output.
      ASSERT_TRUE(got) << c.params.substr(0, 80) << ": " << got.error().message;
      EXPECT_EQ(json::to_string(*got), json::to_string(json_of(c.params)));
    } else if (c.want[0] == '{') {
      ASSERT_TRUE(got) << c.params << ": " << got.error().message;
      EXPECT_EQ(json::to_string(*got), c.want) << c.params;
    } else {
      ASSERT_FALSE(got) << c.params.substr(0, 80);
      EXPECT_EQ(got.error().code, "INVALID_ARGUMENT");
      EXPECT_EQ(got.error().message, c.want) << c.params.substr(0, 80);
      // The refusal carries its explanation in the message alone.
      EXPECT_FALSE(got.error().details);
    }
  }
}

TEST(PolicyView, DefaultsAndDispatchEffective) {
  // An empty answer still yields every key of the view, in this order. The cap, the dispatch
  // switch and the update time stay null, so a reader can see that they were never set.
  EXPECT_EQ(json::to_string(policy::view(json_of("{}"), "m-1")),
            R"({"machine_id":"m-1","exec_enabled":false,"exec_scope":"global","exec_roots":[],)"
            R"("sensitive_paths_mode":"confirm","permission_cap":null,"secret_allowlist_mode":"all",)"
            R"("secret_allowlist":[],"env_overrides":{},"dispatch_enabled":null,"dispatch_effective":false,)"
            R"("updated_at":null})");
  // Dispatch is effective only if execution is the boolean true and dispatch is not switched off.
  // In the first row the switch is absent and dispatch follows execution; in the last the text
  // "true" does not count as true, so the result is false.
  const std::pair<const char*, bool> effective[] = {
      {R"({"exec_enabled":true})", true},
      {R"({"exec_enabled":true,"dispatch_enabled":false})", false},
      {R"({"exec_enabled":false,"dispatch_enabled":true})", false},
      {R"({"exec_enabled":"true","dispatch_enabled":true})", false},
  };
  for (const auto& [answer, want] : effective) {
    EXPECT_EQ(policy::view(json_of(answer), "m").find("dispatch_effective")->as_bool(), want) << answer;
  }
  // The view does not validate. Only "exec_enabled" is forced to a boolean here, while an unknown
  // scope, a numeric time and a non-string root pass through as they came, though a patch with
  // that scope or root would be refused.
  auto v = policy::view(json_of(R"({"exec_enabled":"true","exec_scope":"weird","updated_at":5,"exec_roots":[1]})"), "m");
  EXPECT_FALSE(v.find("exec_enabled")->as_bool());
  EXPECT_EQ(v.find("exec_scope")->as_string(), "weird");
  EXPECT_EQ(json::to_string(*v.find("updated_at")), "5");
  EXPECT_EQ(json::to_string(*v.find("exec_roots")), "[1]");
}

}  // namespace
