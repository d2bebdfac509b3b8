// The channel tasks: one per active session (its end reported to the service) and one per
// machine-level channel. Each runs the reconnect loop, then cleans up what the session left.

#include "local_exec/channel/run_inner.h"
#include "local_exec/local_exec.h"
#include "local_exec/session/exec_session_port.h"
#include "local_exec/session/session_policy.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "zorvick/errors.h"

namespace local_exec {

namespace asio = boost::asio;

namespace {

// The session behind the channel's view of it, when it is one of ours.
std::shared_ptr<ExecSession> exec_of(const std::shared_ptr<channel::ChannelSession>& session) {
  auto port = std::dynamic_pointer_cast<ExecSessionPort>(session);
  return port ? port->session() : nullptr;
}

void clean_up(channel::ChannelSession& session) {
  session.interrupt_running();
  session.end_session();
  if (auto mcp = session.mcp()) mcp->close_all();
}

asio::awaitable<void> session_task(channel::ChannelConfig config, channel::ChannelOptions options,
                                   std::shared_ptr<channel::ChannelSession> session,
                                   std::shared_ptr<channel::ExecRemote> remote, rt::CancelToken token,
                                   std::weak_ptr<LocalExec> service) {
  const std::string id = config.session_id;
  auto running = channel::run_inner(std::move(config), std::move(options), session, std::move(remote), token);
  std::string reason = co_await std::move(running);
  if (auto svc = service.lock(); svc && !session->stopped_by_cancel()) {
    auto ending = svc->on_channel_end(id, reason);
    co_await std::move(ending);
  }
  clean_up(*session);
  logging::info("local_exec", "local exec channel ended", {{"reason", reason}});
}

asio::awaitable<void> machine_task(channel::ChannelConfig config, channel::ChannelOptions options,
                                   std::shared_ptr<channel::ChannelSession> session,
                                   std::shared_ptr<channel::ExecRemote> remote, rt::CancelToken token) {
  auto running = channel::run_inner(std::move(config), std::move(options), session, std::move(remote), token);
  std::string reason = co_await std::move(running);
  clean_up(*session);
  logging::info("local_exec", "machine-level channel ended", {{"reason", reason}});
}

}  // namespace

std::expected<SessionStatus, LocalExecError> LocalExec::start_with(
    std::shared_ptr<channel::ChannelSession> session, std::shared_ptr<RootsHolder> executor,
    channel::ChannelConfig config, Scope scope, std::optional<std::vector<std::string>> entry_roots,
    std::optional<std::uint64_t> epoch) {
  const std::string id = session->session_id();
  // Begun before a sign-out: the session running now (the next sign-in's) is left alone.
  if (epoch && *epoch != stops()) return std::unexpected(LocalExecError::from(zorvick::ZvError::not_signed_in()));
  stop_active(id, false, "restarting");
  rt::CancelToken token;
  const std::vector<std::string> roots = entry_roots ? std::move(*entry_roots) : config.roots;
  // The policy holds from the first connection on; M3 adds its parts now or when it comes.
  std::shared_ptr<SessionPolicy> policy = install_policy(*session, executor, roots, config);
  const bool with_m3 = attach_m3(*session, policy, config);
  std::shared_ptr<ExecSession> exec = exec_of(session);
  // The hello's roles are known once M3 filled them: exec requests then reach the exec records.
  if (exec) attach_recorder(*exec, config.roles);
  Active entry{roots, session, std::move(executor), token, scope, false, exec, policy};
  SessionStatus status = status_of(entry, options_.home);
  if (!insert_active(id, std::move(entry), epoch)) {
    clean_up(*session);
    return std::unexpected(LocalExecError::from(zorvick::ZvError::not_signed_in()));
  }
  // M3 installed between the look above and the insert did not see this session.
  if (!with_m3) give_route(id, policy);
  close_standby_when_connected(id, session);
  rt::spawn(session_task(std::move(config), channel_options(), std::move(session), remote_, token, weak_from_this()));
  return status;
}

void LocalExec::start_machine_conn(std::shared_ptr<channel::ChannelSession> session, channel::ChannelConfig config,
                                   std::shared_ptr<RootsHolder> executor) {
  const std::string id = session->session_id();
  stop_active(id, false, "restarting");
  rt::CancelToken token;
  insert_active(id, Active{{}, session, std::move(executor), token, Scope::Project, true, exec_of(session)});
  rt::spawn(machine_task(std::move(config), channel_options(), std::move(session), remote_, token));
}

}  // namespace local_exec
