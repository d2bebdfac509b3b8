// The filter of a machine-level dispatch channel: which operations unattended cloud sessions
// may run here, and the refusal frame for the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "local_exec/exec_policy.h"
#include "local_exec/mcp/mcp_error.h"

namespace local_exec {

class OpsGate {
 public:
  // No gate unless the roles name "dispatch" and not "exec". Without an allow list the gate
  // lets "read", "glob" and "grep" through; an empty list lets nothing through.
  static std::optional<OpsGate> create(const std::vector<std::string>& roles,
                                       const std::optional<std::vector<std::string>>& ops_allow);

  // Refuses every request from now on ("dispatch_enabled" false in the channel's policy).
  void set_disabled(bool disabled) { disabled_ = disabled; }
  bool disabled() const { return disabled_; }
  const std::vector<std::string>& allowed() const { return allowed_; }

  // The whole "result" frame refusing the request, or none when it may go on.
  static std::optional<json::Value> deny_frame(const std::optional<OpsGate>& gate, const json::Value& request);

 private:
  std::vector<std::string> allowed_;
  bool disabled_ = false;
};

}  // namespace local_exec

namespace ops_gate {

// A channel whose roles name "dispatch" must speak "zv-exec/2".
bool requires_v2(const std::vector<std::string>& roles);

// The gate's disabled mark from the policy of the channel-open answer: "dispatch_enabled" false,
// or, without that member, "exec_enabled" false. No policy leaves the gate open.
bool disabled_by(const std::optional<local_exec::ExecPolicy>& policy);

// The gate's word on MCP opens: a program the session chose is a command run for it, so it
// needs "exec" among the allowed ops; a disabled gate refuses every open. No gate: no refusal.
local_exec::McpTerms mcp_terms(const std::optional<local_exec::OpsGate>& gate);

}  // namespace ops_gate
