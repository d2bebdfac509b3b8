// A session's policy hook: what every policy the channel applies does to the session's executor
// (its roots and sensitive-location guard), from the moment the executor is built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_exec/exec_policy.h"
#include "local_exec/policy/confirm_ask.h"

namespace local_exec {

class RootsHolder;

class SessionPolicy : public std::enable_shared_from_this<SessionPolicy> {
 public:
  // `project` is the session's primary folder; `extra` its extra directories, kept among the
  // roots of every policy.
  static std::shared_ptr<SessionPolicy> create(std::weak_ptr<RootsHolder> executor, std::filesystem::path home,
                                               std::filesystem::path project,
                                               std::vector<std::filesystem::path> extra);

  // Applies the policy to the executor; gives the roots now in force (none once the executor
  // is gone).
  std::vector<std::string> apply(const ExecPolicy& policy);
  // The hook the session runs; it holds this object.
  std::function<std::vector<std::string>(const ExecPolicy&)> hook();

  // What M3 adds: the policy setter of the session's MCP resolver and its desktop route. Parts
  // already given stay. A policy applied before the route came is applied again with it, so the
  // guard in force asks the desktop from now on and otherwise answers as before.
  void attach(std::function<void(const ExecPolicy&)> mcp_policy, DesktopConfirm desktop);
  bool has_route() const;

 private:
  SessionPolicy(std::weak_ptr<RootsHolder> executor, std::filesystem::path home, std::filesystem::path project,
                std::vector<std::filesystem::path> extra);
  std::vector<std::string> apply_locked(const ExecPolicy& policy);

  const std::weak_ptr<RootsHolder> executor_;
  const std::filesystem::path home_;
  const std::filesystem::path project_;
  const std::vector<std::filesystem::path> extra_;
  // Held while a policy is applied, so the last guard set on the executor is built with the
  // route of the moment; nothing here calls back into this object.
  mutable std::mutex m_;
  std::optional<ExecPolicy> last_;
  DesktopConfirm desktop_;
  std::function<void(const ExecPolicy&)> mcp_policy_;
};

}  // namespace local_exec
