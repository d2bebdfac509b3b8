// Reading a lookup failure for a session's end.

#include "local_exec/session/liveness.h"

namespace liveness {

std::optional<std::string_view> dead_reason(const local_exec::LocalExecError& error) {
  if (error.code == "CONFLICT" && error.details) {
    const json::Value* reason = error.details->find("reason");
    if (reason && reason->is_string() && reason->as_string() == "session_archived") return "session_archived";
  }
  if (error.code == "NOT_FOUND") return "session_gone";
  return std::nullopt;
}

}  // namespace liveness
