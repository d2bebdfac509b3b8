// A session's policy hook: the policy's roots and guard on the executor, with the desktop route
// and the MCP resolver's policy setter joining once M3 is there.

#include "local_exec/session/session_policy.h"

#include "local_exec/policy/roots.h"

namespace local_exec {

namespace fs = std::filesystem;

// Passes each policy of a session on to its executor and, once attached, to its MCP resolver. The
// hook calls apply, which remembers the policy, sets roots and guard on the executor under the
// mutex and then calls the MCP setter outside it. attach may come before or after the first
// policy: the remembered one is replayed to whichever part arrives late.
std::shared_ptr<SessionPolicy> SessionPolicy::create(std::weak_ptr<RootsHolder> executor, fs::path home,
                                                     fs::path project, std::vector<fs::path> extra) {
  return std::shared_ptr<SessionPolicy>(
      new SessionPolicy(std::move(executor), std::move(home), std::move(project), std::move(extra)));
}

SessionPolicy::SessionPolicy(std::weak_ptr<RootsHolder> executor, fs::path home, fs::path project,
                             std::vector<fs::path> extra)
    : executor_(std::move(executor)), home_(std::move(home)), project_(std::move(project)), extra_(std::move(extra)) {}

// The caller holds m_. The policy is remembered even when the executor is gone.
std::vector<std::string> SessionPolicy::apply_locked(const ExecPolicy& policy) {
  last_ = policy;
  auto exec = executor_.lock();
  if (!exec) return {};
  return policy::apply_to_executor_with(*exec, policy, home_, project_, extra_, desktop_);
}

std::vector<std::string> SessionPolicy::apply(const ExecPolicy& policy) {
  std::function<void(const ExecPolicy&)> mcp_policy;
  std::vector<std::string> roots;
  {
    std::lock_guard lock(m_);
    // Copied under the lock and called after it is released, so a slow setter does not block
    // has_route or attach.
    mcp_policy = mcp_policy_;
    roots = apply_locked(policy);
  }
  if (mcp_policy) mcp_policy(policy);
  return roots;
}

std::function<std::vector<std::string>(const ExecPolicy&)> SessionPolicy::hook() {
  // The captured shared pointer needs an object already owned by one, which create ensures as the
  // constructor is private.
  return [self = shared_from_this()](const ExecPolicy& policy) { return self->apply(policy); };
}

void SessionPolicy::attach(std::function<void(const ExecPolicy&)> mcp_policy, DesktopConfirm desktop) {
  std::optional<ExecPolicy> applied;
  std::function<void(const ExecPolicy&)> late_mcp;
  {
    std::lock_guard lock(m_);
    // The first non-empty setter stays; late_mcp is set just when this call supplied it, so a
    // second attach does not replay the policy.
    if (!mcp_policy_ && mcp_policy) {
      mcp_policy_ = std::move(mcp_policy);
      late_mcp = mcp_policy_;
    }
    if (!desktop_ && desktop) {
      desktop_ = std::move(desktop);
      // Rebuilds the executor's guard with the route just stored; without an earlier policy the
      // next apply does so.
      if (last_) (void)apply_locked(*last_);
    }
    applied = last_;
  }
  // A resolver that comes after the policy learns it now.
  if (late_mcp && applied) late_mcp(*applied);
}

bool SessionPolicy::has_route() const {
  std::lock_guard lock(m_);
  return static_cast<bool>(desktop_);
}

}  // namespace local_exec
