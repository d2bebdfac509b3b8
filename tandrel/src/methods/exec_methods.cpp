// The local exec and inventory method family.

#include <array>

#include "m3/m3.h"
#include "methods/local_exec_methods.h"
#include "methods/methods.h"
#include "params/exec_params.h"
#include "params/service_params.h"

namespace tandrel::methods {

namespace {

constexpr std::array<std::string_view, 2> kPlain{"inventory.status", "inventory.rescan"};

bool one_of(std::string_view m, const auto& names) {
  for (auto n : names) {
    if (n == m) return true;
  }
  return false;
}

}  // namespace

awaitable<MethodResult> exec(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  if (method.starts_with("local_exec.")) {
    auto call = local_exec_call(state, method, params);
    co_return co_await std::move(call);
  }
  std::optional<RpcError> refused;
  if (method == "inventory.list") {
    refused = params_refusal<InventoryListParams>(params);
  } else if (method == "inventory.scan_results") {
    refused = params_refusal<ScanResultsParams>(params);
  } else if (method == "inventory.sync_set") {
    refused = params_refusal<InventorySyncSetParams>(params);
  } else if (method == "inventory.sync_selected") {
    auto read = parse_params<SyncSelectedParams>(params);
    if (!read) {
      refused = std::move(read.error());
    } else if (read->add.empty() && read->remove.empty()) {
      refused = RpcError("INVALID_ARGUMENT", "at least one of add and remove is required");
    }
  } else if (method == "inventory.item_set_enabled") {
    refused = params_refusal<ItemSetEnabledParams>(params);
  } else if (method == "inventory.promote") {
    refused = params_refusal<PromoteParams>(params);
  } else if (!one_of(method, kPlain)) {
    co_return std::unexpected(unknown_method(method));
  }
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
