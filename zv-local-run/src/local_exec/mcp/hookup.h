// The maker of each session's MCP host that the local exec service calls when it wires a
// session started here to the installed M3 hook.
#pragma once

#include "local_exec/local_exec.h"
#include "local_exec/mcp/host.h"

namespace local_exec {

McpHostFactory mcp_host_factory(McpHostOptions options = {});

}  // namespace local_exec
