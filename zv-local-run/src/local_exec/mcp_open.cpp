// Readers of the MCP-open frame and its server configuration.

#include "local_exec/mcp_open.h"

namespace local_exec {

std::expected<McpConfig, json::ReadError> McpConfig::from_value(const json::Value& v) {
  return json::read_detailed<McpConfig>(v);
}

std::expected<McpOpen, json::ReadError> McpOpen::from_value(const json::Value& v) {
  return json::read_detailed<McpOpen>(v);
}

}  // namespace local_exec
