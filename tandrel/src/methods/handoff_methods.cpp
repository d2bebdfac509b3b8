// The handoff method family.

#include "methods/methods.h"
#include "params/service_params.h"

namespace tandrel::methods {

awaitable<MethodResult> handoff(Helper&, const HelperState&, std::string_view method, const json::Value& params) {
  std::optional<RpcError> refused;
  if (method == "handoff.start") refused = params_refusal<HandoffStartParams>(params);
  if (method == "handoff.export") refused = params_refusal<HandoffExportParams>(params);
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
