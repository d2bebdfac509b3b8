// The handlers of the method families, one file each. The routing has already passed the
// feature gate, the sign-in carried by the request and (for all but the early ones) the
// initialisation check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "helper.h"
#include "params/parse_params.h"

namespace tandrel::methods {

using boost::asio::awaitable;

// "devices.list", "devices.local", "devices.register", "devices.revoke".
awaitable<MethodResult> devices(Helper& helper, const HelperState& state, std::string_view method,
                                const json::Value& params);
// "harness.detect", "harness.running", "harness.models", "harness.set_default".
awaitable<MethodResult> harness(Helper& helper, const HelperState& state, std::string_view method,
                                const json::Value& params);
// "local_run.start", "local_run.send", "local_run.stop", "local_run.status", "local_run.answer_approval".
awaitable<MethodResult> local_run(Helper& helper, const HelperState& state, std::string_view method,
                                  const json::Value& params);
// "handoff.start", "handoff.status", "handoff.export".
awaitable<MethodResult> handoff(Helper& helper, const HelperState& state, std::string_view method,
                                const json::Value& params);
// Every "sync." name but "sync.prescan".
awaitable<MethodResult> sync(Helper& helper, const HelperState& state, std::string_view method,
                             const json::Value& params);
// Every "local_exec." and "inventory." name.
awaitable<MethodResult> exec(Helper& helper, const HelperState& state, std::string_view method,
                             const json::Value& params);
// The eight "inventory." names.
awaitable<MethodResult> inventory_call(const HelperState& state, std::string_view method, const json::Value& params);
// The early methods that need no initialisation: "upload.scan", "sync.prescan",
// "session_import.list", "session_import.pack", "session_import.prepare".
awaitable<MethodResult> early(Helper& helper, std::string_view method, const json::Value& params);
// "session_import.list", "session_import.pack", "session_import.prepare".
awaitable<MethodResult> session_import_call(std::string_view method, const json::Value& params);

// The answer of a method whose service this build does not have.
RpcError not_built(std::string_view method);

// "METHOD_NOT_FOUND" for a name its family does not know.
RpcError unknown_method(std::string_view method);

// The refusal of reading `params` as P, if any: the first step of every handler with a record.
template <class P>
std::optional<RpcError> params_refusal(const json::Value& params) {
  auto read = parse_params<P>(params);
  if (read) return std::nullopt;
  return std::move(read.error());
}

}  // namespace tandrel::methods
