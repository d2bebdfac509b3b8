// Each session's MCP host, over the resolver the M3 hook made for it.

#include "local_exec/mcp/hookup.h"

namespace local_exec {

McpHostFactory mcp_host_factory(McpHostOptions options) {
  return [options](const std::string& session_id, std::shared_ptr<McpResolver> resolver,
                   std::shared_ptr<McpSessionGuard> guard) -> std::shared_ptr<channel::McpPort> {
    return McpHost::create(session_id, std::move(resolver), options, std::move(guard));
  };
}

}  // namespace local_exec
