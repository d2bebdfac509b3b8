// The "mcp_open" frame of the exec channel and the MCP server configuration it may carry.
// Only read; the bridge also fills McpConfig in memory from a local configuration.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace local_exec {

struct McpConfig {
  std::string transport;  // the host runs "stdio" and "http"; the reader accepts any word
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;

  static std::expected<McpConfig, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<McpConfig>) {
    return json::record("McpConfig", json::required("transport", &McpConfig::transport),
                        json::optional("command", &McpConfig::command),
                        json::defaulted("args", &McpConfig::args),
                        json::optional("url", &McpConfig::url),
                        json::defaulted("env", &McpConfig::env),
                        json::defaulted("headers", &McpConfig::headers));
  }
};

// The frame's "type" is not a field and is skipped like any other unknown key.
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

  static std::expected<McpOpen, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<McpOpen>) {
    return json::record("McpOpen", json::required("stream_id", &McpOpen::stream_id),
                        json::defaulted("entry_id", &McpOpen::entry_id),
                        json::optional("run_id", &McpOpen::run_id),
                        json::defaulted("source", &McpOpen::source),
                        json::defaulted("name", &McpOpen::name),
                        json::defaulted("transport", &McpOpen::transport),
                        json::optional("item_id", &McpOpen::item_id),
                        json::optional("source_root", &McpOpen::source_root),
                        json::optional("mcp", &McpOpen::mcp),
                        json::defaulted("env", &McpOpen::env));
  }
};

}  // namespace local_exec
