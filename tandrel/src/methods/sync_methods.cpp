// The sync method family: every "sync." name but "sync.prescan".

#include <array>

#include "methods/methods.h"
#include "params/sync_params.h"

namespace tandrel::methods {

namespace {

constexpr std::array<std::string_view, 5> kOnce{"sync.now", "sync.push", "sync.pull", "sync.retry", "sync.pending"};
constexpr std::array<std::string_view, 3> kPlain{"sync.status", "sync.live_status", "sync.live_refresh"};

bool one_of(std::string_view m, const auto& names) {
  for (auto n : names) {
    if (n == m) return true;
  }
  return false;
}

// The one-shot methods read one record before they look at the name.
std::optional<RpcError> once_refusal(std::string_view method, const json::Value& params) {
  auto read = parse_params<SyncOnceParams>(params);
  if (!read) return std::move(read.error());
  if (read->sync_folder_id.empty()) return RpcError("INVALID_ARGUMENT", "sync_folder_id is required");
  if (method == "sync.retry" && read->direction && *read->direction != "push" && *read->direction != "pull") {
    return RpcError("INVALID_ARGUMENT", "direction must be push or pull");
  }
  return std::nullopt;
}

}  // namespace

awaitable<MethodResult> sync(Helper&, const HelperState&, std::string_view method, const json::Value& params) {
  std::optional<RpcError> refused;
  if (one_of(method, kOnce)) {
    refused = once_refusal(method, params);
  } else if (method == "sync.authorize_folder") {
    refused = params_refusal<AuthorizeFolderParams>(params);
  } else if (method == "sync.set_excludes") {
    refused = params_refusal<SetExcludeParams>(params);
  } else if (method == "sync.list_conflicts") {
    refused = params_refusal<ListConflictsParams>(params);
  } else if (method == "sync.resolve_conflict") {
    refused = params_refusal<ResolveConflictParams>(params);
  } else if (method == "sync.conflict_diff") {
    refused = params_refusal<ConflictDiffParams>(params);
  } else if (method == "sync.unauthorize") {
    refused = params_refusal<UnauthorizeParams>(params);
  } else if (method == "sync.pause") {
    refused = params_refusal<PauseParams>(params);
  } else if (!one_of(method, kPlain)) {
    co_return std::unexpected(unknown_method(method));
  }
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
