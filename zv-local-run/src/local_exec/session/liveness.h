// Whether a failed session lookup means the session is gone for good, so its grant can be
// marked dead.
#pragma once

#include <optional>
#include <string_view>

#include "local_exec/local_exec_error.h"

namespace liveness {

// "session_archived" for a "CONFLICT" whose details say so, "session_gone" for "NOT_FOUND".
std::optional<std::string_view> dead_reason(const local_exec::LocalExecError& error);

}  // namespace liveness
