// The inventory's side of the local exec methods, through the inventory service when this
// build has one ("UNAVAILABLE" otherwise).

#include "methods/exec_inventory.h"

#include "inventory/inventory.h"
#include "unicode/text.h"

namespace tandrel::exec_inventory {

namespace {

// Passes each request on to the inventory service and settles what happens when there is none.
// Calls that return an expected then fail with no_inventory, retry_policy and remember_replica do
// nothing, and apply_policy, list_dirs and home give a substitute answer. The awaited calls share
// one pattern: test, copy the handle, start the call, await it.
RpcError no_inventory() { return RpcError("UNAVAILABLE", "inventory not ready"); }

}  // namespace

boost::asio::awaitable<std::expected<inventory::Identity, RpcError>> identity(const HelperState& state) {
  if (!state.inventory) co_return std::unexpected(no_inventory());
  // The handle is copied into the coroutine's frame, so nothing after this goes back to state.
  auto inv = state.inventory;
  auto asking = inv->identity();
  co_return co_await std::move(asking);
}

boost::asio::awaitable<std::expected<json::Object, RpcError>> fetch_policy(const HelperState& state) {
  if (!state.inventory) co_return std::unexpected(no_inventory());
  auto inv = state.inventory;
  auto fetching = inv->fetch_policy();
  co_return co_await std::move(fetching);
}

// Returns nothing either way, so the caller cannot tell whether a retry was started.
void retry_policy(const HelperState& state) {
  if (state.inventory) state.inventory->retry_policy();
}

json::Object apply_policy(const HelperState& state, const json::Value& answer, std::string_view machine_id) {
  if (state.inventory) return state.inventory->apply_policy(answer, machine_id);
  // Without the inventory the answer is only turned into its view, so the caller still gets an
  // object to return.
  return policy::view(answer, machine_id);
}

void remember_replica(const HelperState& state, const std::string& machine_id, const std::string& project_id,
                      const std::string& replica_id) {
  if (state.inventory) state.inventory->remember_replica(machine_id, project_id, replica_id);
}

boost::asio::awaitable<std::expected<json::Value, RpcError>> change_project_dir(const HelperState& state,
                                                                                std::string project_id,
                                                                                std::filesystem::path path,
                                                                                std::string note) {
  if (!state.inventory) co_return std::unexpected(no_inventory());
  auto inv = state.inventory;
  // The arguments were taken by value and live in this coroutine's frame, so they can be moved on
  // without touching the caller's copies.
  auto changing = inv->change_project_dir(std::move(project_id), std::move(path), std::move(note));
  co_return co_await std::move(changing);
}

boost::asio::awaitable<std::expected<json::Value, RpcError>> remove_project_dir(const HelperState& state,
                                                                                std::string project_id,
                                                                                std::string source_id) {
  if (!state.inventory) co_return std::unexpected(no_inventory());
  auto inv = state.inventory;
  auto removing = inv->remove_project_dir(std::move(project_id), std::move(source_id));
  co_return co_await std::move(removing);
}

json::Value list_dirs(const HelperState& state, const std::string& project_id) {
  if (state.inventory) return state.inventory->list_dirs(project_id);
  // A project without an inventory reads as one with no extra folders: the same id back with an
  // empty "dirs", not an error.
  json::Object o;
  o.push_back("project_id", project_id);
  o.push_back("dirs", json::Array{});
  return o;
}

std::string home(const HelperState& state) {
  if (!state.inventory) return {};
  // A path's native bytes need not be UTF-8, and the conversion replaces those that are not. The
  // result is therefore text to show or compare in display paths, not a path to open.
  return unicode::utf8_lossy(state.inventory->ctx().home.native());
}

}  // namespace tandrel::exec_inventory
