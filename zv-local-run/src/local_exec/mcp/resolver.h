// How a session's MCP host reaches this computer's MCP bridge: the exec switch, the policy's
// environment overrides, the configurations of inventory items and the bridge-event queue.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <map>
#include <string>

#include "local_exec/mcp/bridge_event.h"
#include "local_exec/mcp/mcp_error.h"
#include "local_exec/mcp_open.h"

namespace local_exec {

class McpResolver {
 public:
  virtual ~McpResolver() = default;
  // False refuses every open.
  virtual bool exec_enabled() = 0;
  virtual std::map<std::string, std::string> env_overrides() = 0;
  // The configuration of an inventory item ("machine" or "project"); a project item only of
  // `project`, the session's own project folder. The error goes to the cloud unchanged.
  virtual std::expected<McpConfig, McpError> local_config(const std::string& source, const std::string& item_id,
                                                          const std::string& source_root,
                                                          const std::optional<std::filesystem::path>& project) = 0;
  // Queues the event for the server; never waits.
  virtual void report(McpBridgeEvent event) = 0;
};

}  // namespace local_exec
