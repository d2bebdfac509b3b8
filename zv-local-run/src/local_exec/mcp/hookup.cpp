// A session's MCP wiring from the M3 hook.

#include "local_exec/mcp/hookup.h"

namespace local_exec {

SessionMcp session_mcp(const M3Hook& hook, const std::string& session_id, McpHostOptions options) {
  SessionMcp out;
  if (hook.new_resolver) {
    ResolverPair pair = hook.new_resolver();
    if (pair.resolver) {
      out.host = McpHost::create(session_id, std::move(pair.resolver), std::move(options));
      out.set_policy = std::move(pair.set_policy);
    }
  }
  if (hook.desktop_confirm) out.confirm = hook.desktop_confirm(session_id);
  return out;
}

}  // namespace local_exec
