// The machine policy: fetched for its exec switch, made sure of before a session is prepared,
// and retried in the background with growing pauses until the switch is known.

#include <algorithm>

#include "inventory/inventory.h"
#include "inventory/rpc.h"
#include "logging/log.h"
#include "policy/policy_patch.h"
#include "rt/runtime.h"
#include "zorvick/client.h"

namespace inventory {

namespace asio = boost::asio;
using tandrel::RpcError;

namespace {

constexpr int kAttempts = 30;

// 2, 4, 8, 16, 32, then 60 seconds.
std::chrono::milliseconds pause_of(int attempt) {
  const long long doubled = 2LL << std::min(attempt, 16);
  return std::chrono::seconds(std::min(doubled, 60LL));
}

}  // namespace

json::Object Inventory::apply_policy(const json::Value& policy, std::string_view machine_id) {
  const json::Value* on = policy.find("exec_enabled");
  if (s_.exec) s_.exec->set_exec_enabled(on && on->is_bool() && on->as_bool());
  return policy::view(policy, machine_id);
}

asio::awaitable<std::expected<json::Object, RpcError>> Inventory::fetch_policy() {
  const std::uint64_t epoch = signin_epoch();
  auto looking = identity_since(epoch);
  auto id = co_await std::move(looking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto asking = s_.zorvick->request(zorvick::Method::Get, policy_path(*id));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(rpc(answer.error()));
  // The policy of an account that signed out meanwhile does not set this computer's switch.
  if (!current(epoch)) co_return std::unexpected(signed_out());
  co_return apply_policy(*answer, id->machine_id);
}

asio::awaitable<bool> Inventory::ensure_policy() {
  if (s_.exec && s_.exec->exec_enabled()) co_return true;
  auto fetching = fetch_policy();
  auto fetched = co_await std::move(fetching);
  if (fetched) co_return true;
  logging::info("inventory", "读机器策略失败：" + fetched.error().code);
  co_return false;
}

void Inventory::retry_policy() {
  // Without the local exec service there is no switch to learn.
  if (!s_.exec || s_.exec->exec_enabled()) return;
  if (policy_retry_running_.exchange(true)) return;
  rt::spawn(retry_task(shared_from_this()));
}

asio::awaitable<void> Inventory::retry_task(std::shared_ptr<Inventory> self) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto ensuring = self->ensure_policy();
    if (co_await std::move(ensuring)) break;
    auto sleeping = self->options_.clock->sleep(pause_of(attempt));
    co_await std::move(sleeping);
  }
  self->policy_retry_running_.store(false);
}

}  // namespace inventory
