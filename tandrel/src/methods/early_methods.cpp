// The methods served before initialisation: folder scans and session import.

#include "methods/methods.h"
#include "params/import_params.h"

namespace tandrel::methods {

awaitable<MethodResult> early(Helper&, std::string_view method, const json::Value& params) {
  if (method.starts_with("session_import.")) {
    auto call = session_import_call(method, params);
    co_return co_await std::move(call);
  }
  std::optional<RpcError> refused;
  if (method == "upload.scan") refused = params_refusal<UploadScanParams>(params);
  if (method == "sync.prescan") refused = params_refusal<SyncPrescanParams>(params);
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

RpcError not_built(std::string_view method) {
  return RpcError("INTERNAL", std::string(method) + " is not available in this build");
}

RpcError unknown_method(std::string_view method) {
  return RpcError("METHOD_NOT_FOUND", "unknown method " + std::string(method));
}

}  // namespace tandrel::methods
