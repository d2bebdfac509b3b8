// What the local exec service receives from the host's M3 once this computer's machine id is
// known: the machine id, a maker of each session's MCP resolver, and each session's desktop
// confirmation route; and the operations of the service that M3 calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local_exec/exec_policy.h"
#include "local_exec/policy/confirm_ask.h"

namespace local_exec {

class McpResolver;
class ExecRecords;

struct ResolverPair {
  std::shared_ptr<McpResolver> resolver;
  std::function<void(const ExecPolicy&)> set_policy;
};

struct M3Hook {
  std::string machine_id;
  std::function<ResolverPair()> new_resolver;  // empty while no MCP bridge is built
  std::function<DesktopConfirm(const std::string& session_id)> desktop_confirm;
};

// The local exec service as M3 drives it.
class M3Target {
 public:
  virtual ~M3Target() = default;
  virtual void set_m3(std::optional<M3Hook> hook) = 0;
  virtual void start_discovery() = 0;
  // None: sessions attached from now on get no recorder.
  virtual void set_exec_records(std::shared_ptr<ExecRecords> records) = 0;
};

}  // namespace local_exec
