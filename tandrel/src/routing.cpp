// Method routing: the feature gate, the early methods, a sign-in carried by the request, the
// initialisation check, then the method table and the prefix families.

#include <array>

#include "feature_gate.h"
#include "helper.h"
#include "methods/methods.h"

namespace tandrel {

namespace asio = boost::asio;

namespace {

// Picks the handler for a method name and fixes the order in which refusals come. dispatch first
// asks dispatch_now, which answers at once whatever needs no waiting; an empty optional from it
// sends the call on. The names in kEarly run without the helper's state, while the others need it,
// and it is read only after a sign-in carried in the parameters has finished.
constexpr std::array<std::string_view, 7> kEarly{
    "helper.ping",    "helper.init",         "upload.scan",           "sync.prescan",
    "session_import.list", "session_import.pack", "session_import.prepare"};

constexpr std::array<std::string_view, 19> kMethods{
    "helper.shutdown",  "auth.set",        "auth.clear",          "devices.list",
    "devices.local",    "devices.register", "devices.revoke",     "harness.detect",
    "harness.running",  "harness.models",  "harness.set_default", "local_run.start",
    "local_run.send",   "local_run.stop",  "local_run.status",    "local_run.answer_approval",
    "handoff.start",    "handoff.status",  "handoff.export"};

bool is_one_of(std::string_view name, const auto& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

json::Value ping_result() {
  json::Object o;
  o.push_back("pong", true);
  o.push_back("protocol", 1);
  return o;
}

// Has to cover each name and prefix that dispatch hands to a handler, because dispatch_now refuses
// the rest first. A prefix match is enough here, so the family's handler receives unknown "sync."
// names too.
bool is_routed(std::string_view method) {
  return is_one_of(method, kMethods) || method.starts_with("sync.") || method.starts_with("local_exec.") ||
         method.starts_with("inventory.");
}

}  // namespace

std::optional<MethodResult> Helper::dispatch_now(std::string_view method, const json::Value& params) const {
  if (auto refused = features::gate(method)) return std::unexpected(std::move(*refused));
  if (method == "helper.ping") return ping_result();
  if (is_one_of(method, kEarly)) return std::nullopt;
  // With a sign-in to run first, neither the state nor the name can be judged yet, so both checks
  // are left to dispatch. A null "auth" counts as none.
  if (const json::Value* auth = params.find("auth"); auth && !auth->is_null()) return std::nullopt;
  // The state comes before the name, so an unknown method without a state gets the state's error
  // and not METHOD_NOT_FOUND.
  auto state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (!is_routed(method)) return std::unexpected(RpcError("METHOD_NOT_FOUND", "unknown method " + std::string(method)));
  return std::nullopt;
}

asio::awaitable<MethodResult> Helper::dispatch(std::string method, json::Value params) {
  if (auto now = dispatch_now(method, params)) co_return std::move(*now);

  // Must precede the "sync." family below, or "sync.prescan" would need a state.
  if (is_one_of(method, kEarly)) {
    if (method == "helper.init") {
      auto init_call = init(params);
      co_return co_await std::move(init_call);
    }
    auto call = methods::early(*this, method, params);
    co_return co_await std::move(call);
  }

  if (const json::Value* auth = params.find("auth"); auth && !auth->is_null()) {
    // Signed in first; the method's own refusals (not initialised, unknown) follow.
    auto sign_in = set_auth(*auth);
    MethodResult signed_in = co_await std::move(sign_in);
    // A failed sign-in ends the call with its own error; the result of a good one is dropped and
    // the method goes on.
    if (!signed_in) co_return signed_in;
  }

  auto state = this->state();
  if (!state) co_return std::unexpected(std::move(state.error()));

  if (is_one_of(method, kMethods)) {
    if (method == "helper.shutdown") {
      auto stop = shutdown(**state, params);
      co_return co_await std::move(stop);
    }
    if (method == "auth.set") {
      auto sign_in = set_auth(params);
      co_return co_await std::move(sign_in);
    }
    if (method == "auth.clear") {
      auto sign_out = clear_auth(**state);
      co_return co_await std::move(sign_out);
    }
    // The last branch takes whatever remains of kMethods, now only the "handoff." names. A new
    // entry with another prefix would land there unless it gets its own branch.
    auto call = method.starts_with("devices.")   ? methods::devices(*this, **state, method, params)
                : method.starts_with("harness.") ? methods::harness(*this, **state, method, params)
                : method.starts_with("local_run.") ? methods::local_run(*this, **state, method, params)
                                                   : methods::handoff(*this, **state, method, params);
    co_return co_await std::move(call);
  }
  if (method.starts_with("sync.")) {
    auto call = methods::sync(*this, **state, method, params);
    co_return co_await std::move(call);
  }
  if (method.starts_with("local_exec.") || method.starts_with("inventory.")) {
    auto call = methods::exec(*this, **state, method, params);
    co_return co_await std::move(call);
  }
  co_return std::unexpected(RpcError("METHOD_NOT_FOUND", "unknown method " + method));
}

}  // namespace tandrel
