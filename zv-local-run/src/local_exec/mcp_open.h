// The "mcp_open" frame of the exec channel and the MCP server configuration it may carry.
// Only read; the bridge also fills McpConfig in memory from a local configuration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace local_exec {

struct McpConfig {
  std::string transport;  // the host runs "stdio" and "http"; the reader accepts any word
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
};

struct McpOpen {
  std::string stream_id;
  std::string entry_id;
  std::optional<std::string> run_id;
  std::string source;  // "shared", "machine" or "project"; judged by the MCP host
  std::string name;
  std::string transport;
  std::optional<std::string> item_id;
  std::optional<std::string> source_root;
  std::optional<McpConfig> mcp;
  std::map<std::string, std::string> env;
};

}  // namespace local_exec
