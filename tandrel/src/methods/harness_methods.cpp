// The harness method family.

#include "methods/methods.h"
#include "params/service_params.h"

namespace tandrel::methods {

awaitable<MethodResult> harness(Helper&, const HelperState&, std::string_view method, const json::Value& params) {
  std::optional<RpcError> refused;
  if (method == "harness.models") refused = params_refusal<HarnessModelsParams>(params);
  if (method == "harness.set_default") refused = params_refusal<SetDefaultHarnessParams>(params);
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
