// The methods served before initialisation: folder scans and session import.

#include "methods/methods.h"

namespace tandrel::methods {

awaitable<MethodResult> early(Helper&, std::string_view method, const json::Value&) {
  co_return std::unexpected(not_built(method));
}

RpcError not_built(std::string_view method) {
  return RpcError("INTERNAL", std::string(method) + " is not available in this build");
}

}  // namespace tandrel::methods
