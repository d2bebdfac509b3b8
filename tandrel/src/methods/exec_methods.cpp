// The local exec and inventory method family.

#include <array>

#include "m3/m3.h"
#include "methods/methods.h"
#include "params/exec_params.h"
#include "params/service_params.h"

namespace tandrel::methods {

namespace {

constexpr std::array<std::string_view, 5> kPlain{"local_exec.status", "local_exec.reconnect", "local_exec.policy",
                                                 "inventory.status", "inventory.rescan"};

bool one_of(std::string_view m, const auto& names) {
  for (auto n : names) {
    if (n == m) return true;
  }
  return false;
}

}  // namespace

awaitable<MethodResult> exec(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  if (method.starts_with("inventory.")) {
    auto call = inventory_call(state, method, params);
    co_return co_await std::move(call);
  }
  std::optional<RpcError> refused;
  if (method == "local_exec.prepare" || method == "local_exec.start" || method == "local_exec.revoke") {
    refused = params_refusal<SessionIdParams>(params);
  } else if (method == "local_exec.cancel") {
    refused = params_refusal<LocalExecCancelParams>(params);
  } else if (method == "local_exec.set_workdir") {
    refused = params_refusal<SetWorkdirParams>(params);
  } else if (method == "local_exec.add_dir") {
    refused = params_refusal<AddDirParams>(params);
  } else if (method == "local_exec.remove_dir") {
    refused = params_refusal<RemoveDirParams>(params);
  } else if (method == "local_exec.list_dirs") {
    refused = params_refusal<ListDirsParams>(params);
  } else if (method == "local_exec.authorize") {
    refused = params_refusal<AuthorizeParams>(params);
  } else if (method == "local_exec.confirm_answer") {
    auto read = parse_params<ConfirmAnswerParams>(params);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!state.m3) co_return std::unexpected(not_built(method));
    auto answered = state.m3->confirms().answer(read->id, read->allow);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return json::Object{};
  } else if (method == "local_exec.preview_restart") {
    refused = params_refusal<PreviewRestartParams>(params);
  } else if (method != "local_exec.policy_set" && !one_of(method, kPlain)) {
    co_return std::unexpected(unknown_method(method));
  }
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
