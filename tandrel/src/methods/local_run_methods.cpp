// The local-run method family.

#include "methods/methods.h"
#include "params/service_params.h"

namespace tandrel::methods {

awaitable<MethodResult> local_run(Helper&, const HelperState&, std::string_view method, const json::Value& params) {
  std::optional<RpcError> refused;
  if (method == "local_run.start") refused = params_refusal<LocalRunStartParams>(params);
  if (method == "local_run.send") refused = params_refusal<LocalRunSendParams>(params);
  if (method == "local_run.stop") refused = params_refusal<SessionIdParams>(params);
  if (method == "local_run.answer_approval") refused = params_refusal<AnswerApprovalParams>(params);
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
