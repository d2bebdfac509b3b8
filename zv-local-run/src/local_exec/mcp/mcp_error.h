// A failure of the MCP bridge as the cloud sees it: a fixed lower-case reason and a message for
// the cloud user.
#pragma once

#include <string>

namespace local_exec {

struct McpError {
  std::string code;  // sent as "reason"
  std::string message;
};

}  // namespace local_exec
