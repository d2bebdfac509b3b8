// The server's view of a cloud session as this computer needs it to decide whether and where
// the session's tools run.
#pragma once

#include <optional>
#include <string>

namespace local_exec {

struct SessionInfo {
  std::optional<std::string> project_id;
  std::optional<std::string> state;
  bool standalone = false;
  std::optional<std::string> tool_execution_site;
  std::optional<std::string> executing_device_id;
};

}  // namespace local_exec
