// The inventory's side of the local exec methods. While this build has no inventory service,
// identity and policy answer "UNAVAILABLE" and the project folders answer none.

#include "methods/exec_inventory.h"

#include "local_exec/local_exec.h"
#include "unicode/text.h"

namespace tandrel::exec_inventory {

namespace {

RpcError no_inventory() { return RpcError("UNAVAILABLE", "inventory not ready"); }

}  // namespace

boost::asio::awaitable<std::expected<inventory::Identity, RpcError>> identity(const HelperState&) {
  co_return std::unexpected(no_inventory());
}

boost::asio::awaitable<std::expected<json::Object, RpcError>> fetch_policy(const HelperState&) {
  co_return std::unexpected(no_inventory());
}

void retry_policy(const HelperState&) {}

json::Object apply_policy(const HelperState& state, const json::Value& answer, std::string_view machine_id) {
  const json::Value* on = answer.find("exec_enabled");
  if (state.local_exec) state.local_exec->set_exec_enabled(on && on->is_bool() && on->as_bool());
  return policy::view(answer, machine_id);
}

void remember_replica(const HelperState&, const std::string&, const std::string&, const std::string&) {}

boost::asio::awaitable<std::expected<json::Value, RpcError>> change_project_dir(const HelperState&, std::string,
                                                                                std::filesystem::path, std::string) {
  co_return std::unexpected(no_inventory());
}

json::Value list_dirs(const HelperState&, const std::string& project_id) {
  json::Object o;
  o.push_back("project_id", project_id);
  o.push_back("dirs", json::Array{});
  return o;
}

std::string home(const HelperState& state) {
  if (!state.local_exec) return {};
  return unicode::utf8_lossy(state.local_exec->options().home.native());
}

}  // namespace tandrel::exec_inventory
