// Dispatch channels run only the operations their gate allows; the refusal names why.

#include "local_exec/ops_gate.h"

#include <algorithm>

#include "json/members.h"
#include "json/object_builder.h"

namespace local_exec {

namespace {

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::string_view kDisabledMessage = "这台机器已关闭云端会话调度";
constexpr std::string_view kReadOnlyMessage = "无人值守的云端会话在这台机器上只能读取文件";

}  // namespace

std::optional<OpsGate> OpsGate::create(const std::vector<std::string>& roles,
                                       const std::optional<std::vector<std::string>>& ops_allow) {
  // Roles of only "dispatch" give a gate; "dispatch" together with "exec" gives none, and neither
  // do empty roles.
  if (roles.empty() || !has(roles, "dispatch") || has(roles, "exec")) return std::nullopt;
  OpsGate gate;
  gate.allowed_ = ops_allow ? *ops_allow : std::vector<std::string>{"read", "glob", "grep"};
  return gate;
}

std::optional<json::Value> OpsGate::deny_frame(const std::optional<OpsGate>& gate, const json::Value& request) {
  std::string op = json::string_or(request, "op");
  if (!gate) return std::nullopt;
  std::string_view reason, message;
  // Tested before the allow list, so while dispatch is switched off even an allowed "read" is
  // refused, and with the reason that fits.
  if (gate->disabled_) {
    reason = "dispatch_disabled";
    message = kDisabledMessage;
  } else if (has(gate->allowed_, op)) {
    return std::nullopt;
  } else {
    reason = "unattended_readonly";
    message = kReadOnlyMessage;
  }
  // Both refusals carry the code "denied"; only `reason` tells a client which of the two it met.
  json::Value error = json::ObjectBuilder(3).add("code", "denied").add("message", message).add("reason", reason).take();
  return json::ObjectBuilder(4)
      .add("type", "result")
      .add("request_id", json::string_or(request, "request_id"))
      .add("ok", false)
      .add("error", std::move(error))
      .take();
}

}  // namespace local_exec

namespace ops_gate {

bool requires_v2(const std::vector<std::string>& roles) {
  return std::find(roles.begin(), roles.end(), "dispatch") != roles.end();
}

bool disabled_by(const std::optional<local_exec::ExecPolicy>& policy) {
  if (!policy) return false;
  // An explicit "dispatch_enabled" wins in both directions: true keeps the gate open even when
  // "exec_enabled" is false.
  return !policy->dispatch_enabled.value_or(policy->exec_enabled);
}

local_exec::McpTerms mcp_terms(const std::optional<local_exec::OpsGate>& gate) {
  local_exec::McpTerms terms;
  if (!gate) return terms;
  // A disabled gate fills only `refuse_all`, since that covers programs too. Otherwise the default
  // list of "read", "glob" and "grep" lacks "exec", so it sets `refuse_programs` and leaves other
  // opens alone.
  if (gate->disabled()) {
    terms.refuse_all = local_exec::McpError{"dispatch_disabled", std::string(local_exec::kDisabledMessage)};
  } else if (!local_exec::has(gate->allowed(), "exec")) {
    terms.refuse_programs = local_exec::McpError{"unattended_readonly", std::string(local_exec::kReadOnlyMessage)};
  }
  return terms;
}

}  // namespace ops_gate
