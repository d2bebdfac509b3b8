// The operation gate of dispatch channels: which roles get a gate, which ops pass, the exact
// refusal frames, and the disabled mark taken from the channel's policy.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "local_exec/ops_gate.h"

namespace {

using local_exec::OpsGate;

using testing_support::json_of;

// Builds gates from role lists and optional allow lists, passes literal JSON requests through
// deny_frame and compares the serialized answer as text, so key order and wording are pinned too.
// The refusal helper is the shared path: no value means the request passes, a string is the whole
// frame sent back instead. A gate travels as an optional because some role lists get none, and an
// absent gate refuses nothing. The disabled mark is worked out from a policy and then set on an
// existing gate.
std::optional<std::string> refusal(const std::optional<OpsGate>& gate, std::string_view request) {
  auto frame = OpsGate::deny_frame(gate, json_of(request));
  if (!frame) return std::nullopt;
  return json::to_string(*frame);
}

// The frame echoes the request's id, so a test comparing against this constant has to send r1.
constexpr std::string_view kReadonly =
    R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"denied","message":"无人值守的云端会话在这台机器上只能读取文件","reason":"unattended_readonly"}})";

TEST(OpsGateTest, OnlyDispatchWithoutExecGetsAGate) {
  using Roles = std::vector<std::string>;
  EXPECT_FALSE(OpsGate::create(Roles{}, std::nullopt));
  EXPECT_FALSE(OpsGate::create(Roles{"exec"}, std::nullopt));
  // Exec beside dispatch cancels the gate, while mcp beside it (below) does not.
  EXPECT_FALSE(OpsGate::create(Roles{"dispatch", "exec"}, std::nullopt));
  EXPECT_FALSE(OpsGate::create(Roles{"mcp"}, std::nullopt));
  ASSERT_TRUE(OpsGate::create(Roles{"dispatch"}, std::nullopt));
  EXPECT_EQ(OpsGate::create(Roles{"dispatch", "mcp"}, std::nullopt)->allowed(),
            (Roles{"read", "glob", "grep"}));
  // No gate lets everything through.
  EXPECT_FALSE(refusal(std::nullopt, R"({"type":"request","request_id":"r1","op":"exec"})"));

  EXPECT_TRUE(ops_gate::requires_v2(Roles{"mcp", "dispatch"}));
  EXPECT_FALSE(ops_gate::requires_v2(Roles{"exec", "mcp"}));
}

TEST(OpsGateTest, DefaultListPassesReadsAndRefusesTheRestExactly) {
  auto gate = OpsGate::create({"dispatch"}, std::nullopt);
  for (std::string_view op : {"read", "glob", "grep"}) {
    // The op is spliced between two raw literals, giving for example
    // {"request_id":"r1","op":"read"}.
    EXPECT_FALSE(refusal(gate, R"({"request_id":"r1","op":")" + std::string(op) + R"("})")) << op;
  }
  // Matching is exact: another case or a trailing space makes a different op, which is refused.
  for (std::string_view op : {"exec", "write", "fetch_attachment", "Read", "read "}) {
    EXPECT_EQ(refusal(gate, R"({"request_id":"r1","op":")" + std::string(op) + R"("})"), kReadonly) << op;
  }
  EXPECT_EQ(refusal(gate, R"({"request_id":"r1"})"), kReadonly);
  // A missing or non-string id still gets its refusal, with an empty id.
  EXPECT_EQ(refusal(gate, R"({"request_id":7,"op":"exec"})"),
            R"({"type":"result","request_id":"","ok":false,"error":{"code":"denied","message":"无人值守的云端会话在这台机器上只能读取文件","reason":"unattended_readonly"}})");
}

TEST(OpsGateTest, AllowListAndDisabledMark) {
  // An empty list is not a missing one: nullopt brings the three default ops, an empty vector
  // allows nothing.
  auto none = OpsGate::create({"dispatch"}, std::vector<std::string>{});
  EXPECT_TRUE(refusal(none, R"({"request_id":"r1","op":"read"})"));
  // A given list replaces the defaults instead of adding to them, so read is refused here.
  auto custom = OpsGate::create({"dispatch"}, std::vector<std::string>{"exec"});
  EXPECT_FALSE(refusal(custom, R"({"request_id":"r1","op":"exec"})"));
  EXPECT_TRUE(refusal(custom, R"({"request_id":"r1","op":"read"})"));

  auto policy = [](std::string_view text) { return local_exec::ExecPolicy::from_value(json_of(text)).value(); };
  struct Case {
    std::optional<local_exec::ExecPolicy> policy;
    bool disabled;
  };
  // An explicit dispatch_enabled decides whatever exec_enabled says. Where it is absent
  // exec_enabled stands in for it, and no policy at all disables nothing.
  const Case cases[] = {
      {std::nullopt, false},
      {policy(R"({"exec_enabled":true,"dispatch_enabled":false})"), true},
      {policy(R"({"exec_enabled":false,"dispatch_enabled":true})"), false},
      {policy(R"({"exec_enabled":false})"), true},
      {policy(R"({"exec_enabled":true})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ops_gate::disabled_by(c.policy), c.disabled);

  auto gate = OpsGate::create({"dispatch"}, std::nullopt);
  // The mark outranks the allow list: read is a default op, yet it is refused with a reason of its
  // own.
  gate->set_disabled(ops_gate::disabled_by(policy(R"({"exec_enabled":true,"dispatch_enabled":false})")));
  EXPECT_EQ(refusal(gate, R"({"request_id":"r2","op":"read"})"),
            R"({"type":"result","request_id":"r2","ok":false,"error":{"code":"denied","message":"这台机器已关闭云端会话调度","reason":"dispatch_disabled"}})");
}

}  // namespace
