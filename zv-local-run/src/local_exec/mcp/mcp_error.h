// A failure of the MCP bridge as the cloud sees it: a fixed lower-case reason and a message for
// the cloud user.
#pragma once

#include <optional>
#include <string>

namespace local_exec {

struct McpError {
  std::string code;  // sent as "reason"
  std::string message;
};

// What one channel connection lets MCP opens do, as its gate rules "exec": refused whatever
// they start (dispatch switched off), or only when they open a server the session chose (named
// by the cloud or by its project), whatever its transport.
struct McpTerms {
  std::optional<McpError> refuse_all;
  std::optional<McpError> refuse_programs;
};

}  // namespace local_exec
