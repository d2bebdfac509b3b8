// The methods served before initialisation: folder scans and session import.

#include "methods/folder_scan.h"
#include "methods/methods.h"

namespace tandrel::methods {

// Routes a method by its name to a folder scan or to the session import, and builds the two errors
// that tell a method without its service from an unknown name.
awaitable<MethodResult> early(Helper&, std::string_view method, const json::Value& params) {
  if (method == "upload.scan" || method == "sync.prescan") {
    auto scan = method == "upload.scan" ? upload_scan(params) : sync_prescan(params);
    co_return co_await std::move(scan);
  }
  // Only the prefix is tested here; the full name goes along, so session_import_call tells the
  // methods apart.
  if (method.starts_with("session_import.")) {
    auto call = session_import_call(method, params);
    co_return co_await std::move(call);
  }
  co_return std::unexpected(not_built(method));
}

RpcError not_built(std::string_view method) {
  return RpcError("INTERNAL", std::string(method) + " is not available in this build");
}

RpcError unknown_method(std::string_view method) {
  return RpcError("METHOD_NOT_FOUND", "unknown method " + std::string(method));
}

}  // namespace tandrel::methods
