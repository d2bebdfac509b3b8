// The machine policy after each sign-in: either the one-time migration of stored grants into
// the machine policy (applied at once), or a plain fetch; and the fetch itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "local_exec/exec_policy.h"
#include "local_exec/policy/policy_live.h"
#include "local_exec/records/exec_record.h"
#include "rpc_error.h"

namespace zorvick {
class Zorvick;
class ZvError;
}  // namespace zorvick

namespace inventory {

struct Identity {
  std::string workspace_id;
  std::string machine_id;
};

// Who this computer is on the server (the inventory's lookup).
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  virtual boost::asio::awaitable<std::expected<Identity, tandrel::RpcError>> identity() = 0;
};

using local_exec::PolicyChangeCounts;

// The local exec service as the policy task drives it.
class PolicyExec {
 public:
  virtual ~PolicyExec() = default;
  virtual std::optional<local_exec::PolicyPatch> policy_migration() = 0;
  virtual void set_exec_enabled(bool enabled) = 0;
  virtual PolicyChangeCounts apply_policy_change(const local_exec::ExecPolicy& policy) = 0;
  virtual std::size_t stop_exec_channels(std::string_view reason) = 0;
  virtual void mark_migrated() = 0;
  virtual void migration_finished() = 0;
  virtual boost::asio::awaitable<void> resume_all() = 0;
};

// The policy path of this computer; each id is one path segment whatever it holds.
std::string policy_path(const Identity& id);

// Sets the exec switch from a policy answer's "exec_enabled" (off unless a true flag) and
// gives the desktop's view of the answer.
json::Object apply_policy(PolicyExec& exec, const json::Value& answer, std::string_view machine_id);

// GET of the machine policy; sets the exec switch from the answer's "exec_enabled" (off unless
// a true flag) and gives the desktop's view of it.
boost::asio::awaitable<std::expected<json::Object, tandrel::RpcError>> fetch_policy(
    std::shared_ptr<IdentitySource> identity, std::shared_ptr<PolicyExec> exec,
    std::shared_ptr<zorvick::Zorvick> client);

// The task's body; never fails outwardly.
boost::asio::awaitable<void> policy_task(std::shared_ptr<IdentitySource> identity, std::shared_ptr<PolicyExec> exec,
                                         std::shared_ptr<zorvick::Zorvick> client);

}  // namespace inventory
