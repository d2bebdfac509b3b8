// What a session started here gets from the installed M3 hook: its MCP host over a resolver of
// its own, the resolver's policy setter and its desktop confirmation route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local_exec/exec_policy.h"
#include "local_exec/m3_hook.h"
#include "local_exec/mcp/host.h"

namespace local_exec {

struct SessionMcp {
  std::shared_ptr<McpHost> host;                     // none while the hook has no MCP bridge
  std::function<void(const ExecPolicy&)> set_policy;  // the resolver's; empty without a host
  std::optional<DesktopConfirm> confirm;
};

SessionMcp session_mcp(const M3Hook& hook, const std::string& session_id, McpHostOptions options = {});

}  // namespace local_exec
