// The "local_exec." methods: session start and control, folders and grants, the machine
// policy and preview restarts, each an arm over the local exec service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "helper.h"
#include "local_exec/folders/grant.h"

namespace dispatch_exec {

// Absent or "project": project; "machine": machine; any other word: none.
std::optional<local_exec::Scope> parse_scope(const std::optional<std::string>& scope);

}  // namespace dispatch_exec

namespace tandrel::methods {

// Every name beginning "local_exec."; other names of that family are "METHOD_NOT_FOUND".
boost::asio::awaitable<MethodResult> local_exec_call(const HelperState& state, std::string_view method,
                                                     const json::Value& params);

}  // namespace tandrel::methods
