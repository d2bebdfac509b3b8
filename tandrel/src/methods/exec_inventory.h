// What the local exec methods ask of the inventory: this computer's identity, the machine
// policy, the replica ids it keeps and the project's extra folders, in one place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "helper_state.h"
#include "inventory/policy_task.h"
#include "json/value.h"
#include "policy/policy_patch.h"
#include "rpc_error.h"

namespace tandrel::exec_inventory {

boost::asio::awaitable<std::expected<inventory::Identity, RpcError>> identity(const HelperState& state);
// GET of the machine policy, applied to the exec switch; the desktop's view of it.
boost::asio::awaitable<std::expected<json::Object, RpcError>> fetch_policy(const HelperState& state);
// Starts the background retry of the policy fetch unless one runs.
void retry_policy(const HelperState& state);
// Sets the exec switch from a policy answer and gives its view.
json::Object apply_policy(const HelperState& state, const json::Value& answer, std::string_view machine_id);
void remember_replica(const HelperState& state, const std::string& machine_id, const std::string& project_id,
                      const std::string& replica_id);
boost::asio::awaitable<std::expected<json::Value, RpcError>> change_project_dir(const HelperState& state,
                                                                                std::string project_id,
                                                                                std::filesystem::path path,
                                                                                std::string note);
// Forgets the extra folder here and at the server; a server that no longer knows it is fine.
boost::asio::awaitable<std::expected<json::Value, RpcError>> remove_project_dir(const HelperState& state,
                                                                                std::string project_id,
                                                                                std::string source_id);
json::Value list_dirs(const HelperState& state, const std::string& project_id);
// The home folder of the inventory's scan context ("~" in display paths).
std::string home(const HelperState& state);

}  // namespace tandrel::exec_inventory
