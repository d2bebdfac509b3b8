// The policy task: migration of stored grants or a plain fetch, and applying the answer.

#include "inventory/policy_task.h"

#include <array>

#include "inventory/rpc.h"
#include "logging/log.h"
#include "policy/policy_patch.h"
#include "rt/runtime.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace inventory {

namespace asio = boost::asio;

namespace {

// Brings the exec switch and the sessions into line with the machine policy on the server.
// policy_task first asks the exec side for a migration plan. With a plan, migrate sends it as a
// PATCH and applies the answer to the switch and the sessions; without one, fetch_policy GETs the
// policy and sets only the switch. Both need the workspace and machine ids first, as these form
// the request path, and both paths report the end of the migration to the exec side.
constexpr const char* kLog = "inventory";

// Anything but a real boolean true counts as off: a missing key, null, an answer that is not an
// object, or the text "true".
bool enabled_in(const json::Value& answer) {
  const json::Value* v = answer.is_object() ? answer.find("exec_enabled") : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// Takes the shared pointer by value so that the frame keeps the adapter alive: migrate spawns this
// and goes on without waiting for it.
asio::awaitable<void> resume(std::shared_ptr<PolicyExec> exec) {
  auto run = exec->resume_all();
  co_await std::move(run);
}

// The migration: PATCH of the plan, then the answer applied to the switch and the sessions.
asio::awaitable<std::expected<void, tandrel::RpcError>> migrate(IdentitySource& identity, PolicyExec& exec,
                                                                 const std::shared_ptr<PolicyExec>& shared,
                                                                 zorvick::Zorvick& client, json::Value plan) {
  auto looked_up = identity.identity();
  auto id = co_await std::move(looked_up);
  if (!id) co_return std::unexpected(std::move(id.error()));

  json::Object body;
  body.push_back("workspace_id", id->workspace_id);
  body.push_back("machine_id", id->machine_id);
  static constexpr std::array<std::string_view, 9> kKeys{
      "exec_enabled",  "exec_scope",       "exec_roots",    "sensitive_paths_mode", "permission_cap",
      "secret_allowlist_mode", "secret_allowlist", "env_overrides", "dispatch_enabled"};
  // Keys that are absent or null in the plan are left out of the PATCH. A plan with exec_enabled
  // true and exec_roots null sends the two ids and exec_enabled only.
  for (auto key : kKeys) {
    const json::Value* v = plan.find(key);
    if (v && !v->is_null()) body.push_back(std::string(key), *v);
  }
  auto call = client.request(zorvick::Method::Patch, policy_path(*id), json::Value(std::move(body)));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(rpc(answer.error()));

  // The server's answer decides from here on, not the plan that was sent, and the switch is set
  // before any session is changed, resumed or stopped.
  json::Object view = apply_policy(exec, *answer, id->machine_id);
  if (view.find("exec_enabled")->as_bool()) {
    if (auto p = local_exec::ExecPolicy::from_value(json::Value(view))) exec.apply_policy_change(*p);
    rt::spawn(resume(shared));
  } else {
    exec.stop_exec_channels("exec_disabled");
  }
  // Reached only once the server has accepted the PATCH; a failed lookup or request returns
  // earlier and leaves the migration unmarked. The capture by reference holds because this frame
  // waits for the job.
  auto marking = rt::spawn_blocking([&] { exec.mark_migrated(); });
  co_await std::move(marking);
  co_return std::expected<void, tandrel::RpcError>{};
}

}  // namespace

// The switch comes from the raw answer, while the caller gets the view that policy::view builds
// for this machine.
json::Object apply_policy(PolicyExec& exec, const json::Value& answer, std::string_view machine_id) {
  exec.set_exec_enabled(enabled_in(answer));
  return policy::view(answer, machine_id);
}

// Each id is turned into a path segment on its own and the slashes are added here. Ids w1 and m1,
// if left unchanged by that step, give /v1/workspaces/w1/machines/m1/policy.
std::string policy_path(const Identity& id) {
  return "/v1/workspaces/" + zorvick::path_segment(id.workspace_id) + "/machines/" +
         zorvick::path_segment(id.machine_id) + "/policy";
}

// Holds its three services by shared pointer across both awaits. A failed lookup or request
// returns its error before apply_policy, so the switch keeps its earlier value.
asio::awaitable<std::expected<json::Object, tandrel::RpcError>> fetch_policy(std::shared_ptr<IdentitySource> identity,
                                                                              std::shared_ptr<PolicyExec> exec,
                                                                              std::shared_ptr<zorvick::Zorvick> client) {
  auto looked_up = identity->identity();
  auto id = co_await std::move(looked_up);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto call = client->request(zorvick::Method::Get, policy_path(*id));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(rpc(answer.error()));
  co_return apply_policy(*exec, *answer, id->machine_id);
}

asio::awaitable<void> policy_task(std::shared_ptr<IdentitySource> identity, std::shared_ptr<PolicyExec> exec,
                                  std::shared_ptr<zorvick::Zorvick> client) {
  // The plan reads every stored grant and back-fills folder records: on the pool.
  auto planning = rt::spawn_blocking([&] { return exec->policy_migration(); });
  std::optional<local_exec::PolicyPatch> plan = co_await std::move(planning);
  if (!plan) {
    // Nothing to migrate: grants stored from now on are this version's own, and a resumption
    // must not wait for a migration that never comes.
    exec->migration_finished();
    // The outcome is dropped: a failed fetch is neither logged nor retried here and leaves the
    // switch as it was.
    auto fetching = fetch_policy(identity, exec, client);
    (void)co_await std::move(fetching);
    co_return;
  }
  // migrate takes plain references, which stay valid because this frame owns the pointers and
  // awaits it to the end.
  auto migrating = migrate(*identity, *exec, exec, *client, plan->serialize());
  auto done = co_await std::move(migrating);
  if (!done) logging::info(kLog, "执行授权迁移失败：" + done.error().code);
  // Runs after a failed migration as well as a successful one, so that a resumption waiting for
  // the migration's end is released either way. The resumption below therefore has to come after
  // it.
  exec->migration_finished();
  auto resuming = exec->resume_all();
  co_await std::move(resuming);
}

}  // namespace inventory
