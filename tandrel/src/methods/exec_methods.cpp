// The local exec and inventory method family: each prefix goes to its own arms.

#include "methods/local_exec_methods.h"
#include "methods/methods.h"

namespace tandrel::methods {

awaitable<MethodResult> exec(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  if (method.starts_with("local_exec.")) {
    auto call = local_exec_call(state, method, params);
    co_return co_await std::move(call);
  }
  if (method.starts_with("inventory.")) {
    auto call = inventory_call(state, method, params);
    co_return co_await std::move(call);
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace tandrel::methods
