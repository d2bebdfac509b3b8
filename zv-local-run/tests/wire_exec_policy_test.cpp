// Reading of the execution policy, its scope and sensitive-location words, and of the exec
// channel's MCP-open frames and file requests.

#include <gtest/gtest.h>

#include "local_exec/exec_policy.h"
#include "local_exec/file_request.h"
#include "local_exec/mcp_open.h"
#include "wire_cases.h"

namespace {

using namespace local_exec;
using wire_test::Case;
using testing_support::json_of;

// Gives the shared checker a reader for T, so each table below names only the record it reads. The
// field values are not compared here, only success or the refusal text.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
  wire_test::check_cases([](const json::Value& v) { return T::from_value(v); }, cases);
}

TEST(WireExecPolicy, DefaultsOfAMinimalPolicy) {
  // exec_enabled is the one required key; the checks below go through the other seven fields and
  // the value each takes when its key is absent.
  auto p = ExecPolicy::from_value(json_of(R"({"exec_enabled":true})"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->exec_enabled);
  EXPECT_EQ(p->exec_scope, ExecScope::Global);
  EXPECT_TRUE(p->exec_roots.empty());
  EXPECT_EQ(p->sensitive_paths_mode, SensitiveMode::Confirm);
  EXPECT_TRUE(p->env_overrides.empty());
  // For an optional, EXPECT_FALSE means that no value was given, not that the value is false.
  EXPECT_FALSE(p->permission_cap);
  EXPECT_FALSE(p->updated_at);
  EXPECT_FALSE(p->dispatch_enabled);
}

TEST(WireExecPolicy, Refusals) {
  // Scope and mode words are case-sensitive and come either bare or as a map with one key whose
  // value is null: {"custom":null} reads like "custom", while no key or two keys are refused with
  // the same text. A default applies only to an absent key, so null is refused for exec_scope,
  // exec_roots and env_overrides. Unknown keys may hold anything, as the secret_allowlist case
  // shows. In the nine-element array the first eight are valid, the last three of them null, and
  // only the extra one causes the refusal.
  check_cases<ExecPolicy>({
      {R"({})", "missing field `exec_enabled`"},
      {R"({"exec_enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"exec_enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"exec_enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"exec_enabled":true,"exec_scope":"Global"})",
       "unknown variant `Global`, expected one of `global`, `project`, `custom`"},
      {R"({"exec_enabled":true,"exec_scope":{"custom":null}})", "ok"},
      {R"({"exec_enabled":true,"exec_scope":{"custom":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"exec_enabled":true,"exec_scope":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"exec_enabled":true,"exec_scope":{"custom":null,"global":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"exec_enabled":true,"exec_scope":{"Custom":null}})",
       "unknown variant `Custom`, expected one of `global`, `project`, `custom`"},
      {R"({"exec_enabled":true,"exec_scope":null})",
       "invalid type: null, expected string or map"},
      {R"({"exec_enabled":true,"exec_scope":2})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"exec_enabled":true,"sensitive_paths_mode":"ask"})",
       "unknown variant `ask`, expected one of `deny`, `confirm`, `allow`"},
      {R"({"exec_enabled":true,"exec_roots":null})", "invalid type: null, expected a sequence"},
      {R"({"exec_enabled":true,"exec_roots":["/a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"exec_enabled":true,"env_overrides":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"exec_enabled":true,"env_overrides":null})", "invalid type: null, expected a map"},
      {R"({"exec_enabled":true,"permission_cap":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"exec_enabled":true,"dispatch_enabled":"no"})",
       R"(invalid type: string "no", expected a boolean)"},
      {R"({"exec_enabled":true,"secret_allowlist_mode":7,"secret_allowlist":[{"a":1}]})", "ok"},
      {R"([])", "invalid length 0, expected struct ExecPolicy with 8 elements"},
      {R"([true,"global",[],"confirm",{},null,null,null,1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("policy")", R"(invalid type: string "policy", expected struct ExecPolicy)"},
      {R"(3)", "invalid type: integer `3`, expected struct ExecPolicy"},
  });
}

TEST(WireExecPolicy, ValuesKeptAsGiven) {
  // The keys are in another order than in the array form, since an object is read by name. The
  // mode uses the map form of its word.
  auto p = ExecPolicy::from_value(json_of(
      R"({"env_overrides":{"B":"2","A":"1"},"exec_enabled":false,"permission_cap":null,)"
      R"("dispatch_enabled":false,"exec_roots":["/b","/a"],"sensitive_paths_mode":{"allow":null}})"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->env_overrides.size(), 2u);
  // B was given first, yet A comes out first: the overrides are kept sorted by key. The roots
  // below keep the order they were given in, "/b" before "/a".
  EXPECT_EQ(p->env_overrides.begin()->first, "A");
  EXPECT_EQ(p->exec_roots, (std::vector<std::string>{"/b", "/a"}));
  EXPECT_FALSE(p->permission_cap);
  // Compared with false instead of using EXPECT_FALSE, because an empty optional is unequal to
  // false. This tells a policy that says no from one that says nothing, as the minimal policy
  // does.
  EXPECT_EQ(p->dispatch_enabled, false);
  EXPECT_EQ(p->sensitive_paths_mode, SensitiveMode::Allow);

  // A short array fills the fields from the front, here enabled, scope and roots, and the mode
  // after them falls back to Confirm.
  auto a = ExecPolicy::from_value(json_of(R"([true,"project",["/p"]])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->exec_scope, ExecScope::Project);
  EXPECT_EQ(a->exec_roots, std::vector<std::string>{"/p"});
  EXPECT_EQ(a->sensitive_paths_mode, SensitiveMode::Confirm);
}

TEST(WireMcpOpen, MinimalFrameAndDefaults) {
  // Only stream_id is required. The type key is not one of the record's ten fields: frames without
  // it read as well, and the array form starts with the stream id.
  auto o = McpOpen::from_value(json_of(R"({"type":"mcp_open","stream_id":"st"})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stream_id, "st");
  // These text fields become empty strings when absent, so an absent one and one given as "" look
  // the same afterwards. The ids, source_root and mcp further down are unset instead.
  EXPECT_EQ(o->entry_id, "");
  EXPECT_EQ(o->source, "");
  EXPECT_EQ(o->name, "");
  EXPECT_EQ(o->transport, "");
  EXPECT_FALSE(o->run_id);
  EXPECT_FALSE(o->item_id);
  EXPECT_FALSE(o->source_root);
  EXPECT_FALSE(o->mcp);
  EXPECT_TRUE(o->env.empty());

  // Two env maps appear here: the one inside mcp belongs to the server's configuration, the outer
  // one to the frame. They are read into separate fields.
  auto full = McpOpen::from_value(json_of(
      R"({"type":"mcp_open","stream_id":"st","source":"shared","name":"fs",)"
      R"("mcp":{"transport":"stdio","command":"npx","args":["-y","srv"],"env":{"K":"v"}},)"
      R"("env":{"Z":"1","A":"2"}})"));
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->mcp);
  EXPECT_EQ(full->mcp->transport, "stdio");
  EXPECT_EQ(full->mcp->command, "npx");
  EXPECT_EQ(full->mcp->args, (std::vector<std::string>{"-y", "srv"}));
  // A stdio server has no address, and its configuration reads without one; within mcp only
  // transport is required.
  EXPECT_FALSE(full->mcp->url);
  EXPECT_TRUE(full->mcp->headers.empty());
  // Z was given first; the frame's map is sorted by key too.
  EXPECT_EQ(full->env.begin()->first, "A");
}

TEST(WireMcpOpen, Refusals) {
  check_cases<McpOpen>({
      {R"({"type":"mcp_open"})", "missing field `stream_id`"},
      {R"({"stream_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"stream_id":"s","run_id":null,"item_id":null,"source_root":null,"mcp":null})", "ok"},
      {R"({"stream_id":"s","entry_id":null})", "invalid type: null, expected a string"},
      {R"({"stream_id":"s","source":null})", "invalid type: null, expected a string"},
      {R"({"stream_id":"s","transport":null})", "invalid type: null, expected a string"},
      {R"({"stream_id":"s","env":null})", "invalid type: null, expected a map"},
      {R"({"stream_id":"s","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"stream_id":"s","mcp":{}})", "missing field `transport`"},
      {R"({"stream_id":"s","mcp":{"transport":"http","headers":{"H":2}}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"stream_id":"s","mcp":{"transport":"stdio","args":["a",3]}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"stream_id":"s","mcp":["http",null,[],"https://x"]})", "ok"},
      {R"({"stream_id":"s","mcp":[]})", "invalid length 0, expected struct McpConfig with 6 elements"},
      {R"([])", "invalid length 0, expected struct McpOpen with 10 elements"},
      {R"(["s","",null,"","","",null,null,null,{},null])",
       "invalid length 11, expected fewer elements in array"},
  });
}

TEST(WireFileRequest, DefaultsAndRefusals) {
  // The three elements are the required request_id, op and project_id; the other ten fields take
  // their defaults. Two elements are too few, as the last case of the table below shows.
  auto r = FileRequest::from_value(json_of(R"(["q","read","p"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "");
  EXPECT_EQ(r->sensitive_paths_mode, SensitiveMode::Confirm);
  EXPECT_FALSE(r->max_bytes);

  // Reading checks the type and the i64 range but not the sense of a number: a max_bytes of -1 and
  // the lowest i64 as skip pass unchanged. Code that uses them has to deal with negative values
  // itself.
  auto deny = FileRequest::from_value(json_of(
      R"({"request_id":"q","op":"list","project_id":"p","sensitive_paths_mode":{"deny":null},)"
      R"("max_bytes":-1,"skip":-9223372036854775808,"limit":0})"));
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->sensitive_paths_mode, SensitiveMode::Deny);
  EXPECT_EQ(deny->max_bytes, -1);
  EXPECT_EQ(deny->skip, std::numeric_limits<std::int64_t>::min());

  // With both request_id and op absent, the refusal names request_id. An op is kept as text, so
  // "frobnicate" reads and a successful read does not mean the operation is known. The limit
  // 9223372036854775808 is one above the largest i64. An absent path becomes an empty string, but
  // a null one is refused.
  check_cases<FileRequest>({
      {R"({"project_id":"p"})", "missing field `request_id`"},
      {R"({"request_id":"q","op":"read"})", "missing field `project_id`"},
      {R"({"request_id":"q","op":"frobnicate","project_id":"p"})", "ok"},
      {R"({"request_id":"q","op":"read","project_id":"p","sensitive_paths_mode":null})",
       "invalid type: null, expected string or map"},
      {R"({"request_id":"q","op":"read","project_id":"p","max_bytes":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"request_id":"q","op":"read","project_id":"p","limit":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"request_id":"q","op":"read","project_id":"p","path":null})",
       "invalid type: null, expected a string"},
      {R"(["q","read"])", "invalid length 2, expected struct FileRequest with 13 elements"},
  });
}

// A poll answer with one malformed request yields no list; the path names the element.
TEST(WireFileRequest, ListIsAllOrNothing) {
  // Array-form requests are enough for a list; each element is read by the rules of a single
  // request.
  auto ok = FileRequest::list_from_value(json_of(R"([["a","read","p"],["b","list","p"]])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);

  auto bad = FileRequest::list_from_value(
      json_of(R"([{"request_id":"a","op":"read","project_id":"p"},{"request_id":"b","project_id":"p"}])"));
  ASSERT_FALSE(bad);
  // The first request is complete, so only the second can cause this. The list has no key of its
  // own, which is why the path is a bare index.
  EXPECT_EQ(bad.error().message, "missing field `op`");
  EXPECT_EQ(bad.error().where, "[1]");
}

}  // namespace
