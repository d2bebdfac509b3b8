// One use of an MCP server of this computer by a cloud session, as reported to the server.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace local_exec {

struct McpBridgeEvent {
  std::string session_id;
  std::string stream_id;
  std::optional<std::string> run_id;
  std::string source;
  std::optional<std::string> entry_id;
  std::string name;
  std::string result;  // "opened" or "failed"
  std::optional<std::string> reason;
  std::string at;  // RFC 3339 with milliseconds

  // "run_id", "entry_id" and "reason" left out when absent.
  json::Value serialize() const;
};

}  // namespace local_exec
