// The methods served before initialisation: folder scans and session import.

#include "methods/folder_scan.h"
#include "methods/methods.h"
#include "params/import_params.h"

namespace tandrel::methods {

awaitable<MethodResult> early(Helper&, std::string_view method, const json::Value& params) {
  if (method == "upload.scan" || method == "sync.prescan") {
    auto scan = method == "upload.scan" ? upload_scan(params) : sync_prescan(params);
    co_return co_await std::move(scan);
  }
  std::optional<RpcError> refused;
  if (method == "session_import.list") refused = params_refusal<std::optional<SessionImportListParams>>(params);
  if (method == "session_import.prepare" || method == "session_import.pack") {
    refused = params_refusal<SessionImportPrepareParams>(params);
  }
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
