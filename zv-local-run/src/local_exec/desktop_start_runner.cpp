// Running the start jobs of sessions the service starts on its own: a session's exec channel
// through the standby pass, or a machine-level channel for a session listed only for dispatch
// or MCP; queued jobs and pending closes are applied when a job ends.

#include <algorithm>

#include "chan/channel_log.h"
#include "devices/devices.h"
#include "harness/workdirs.h"
#include "local_exec/mcp/session_guard.h"
#include "local_exec/desktop_starts.h"
#include "local_exec/exec/executor.h"
#include "local_exec/folders/workdir_resolve.h"
#include "local_exec/local_exec.h"
#include "local_exec/policy/roots.h"
#include "local_exec/session/exec_session.h"
#include "local_exec/session/exec_session_port.h"
#include "logging/log.h"
#include "unicode/text.h"

namespace local_exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// The dispatch chat folder, created and canonical; none when that cannot be had.
std::optional<fs::path> dispatch_chat_dir(const fs::path& chats_root, const std::string& session_id) {
  auto dir = workdirs::chat_dir(chats_root, session_id);
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::nullopt;
  auto canon = fs::canonical(*dir, ec);
  if (ec) return std::nullopt;
  return canon;
}

}  // namespace

asio::awaitable<void> LocalExec::run_start(std::string session_id, desktop::StartJob job) {
  bool queued = false;
  for (;;) {
    const bool restart = desktop::restarts(job);
    if (queued && restart) stop_active(session_id, false, "restarting");
    if (const auto* machine = std::get_if<desktop::MachineJob>(&job)) {
      auto starting = start_machine_conn(session_id, machine->roles, machine->project_id, machine->cwd_hint);
      auto done = co_await std::move(starting);
      if (!done) {
        logging::info("local_exec", "machine-level channel not started",
                      {{"session_id", session_id}, {"code", done.error().code}});
        if (restart) restart_failed(session_id, done.error().code);
      }
    } else {
      auto starting = maybe_standby(session_id);
      auto done = co_await std::move(starting);
      if (!done) {
        logging::info("local_exec", "exec channel not started from discovery",
                      {{"session_id", session_id}, {"code", done.error().code}});
        if (restart) restart_failed(session_id, done.error().code);
      }
    }
    desktop::Finish f = starts_.finish(session_id);
    if (f.kind == desktop::Finish::Kind::Next) {
      job = std::move(*f.next);
      queued = true;
      continue;
    }
    if (f.kind == desktop::Finish::Kind::Cancelled) stop_active(session_id, false, f.reason);
    co_return;
  }
}

asio::awaitable<std::expected<void, LocalExecError>> LocalExec::start_machine_conn(
    std::string session_id, std::vector<std::string> roles, std::optional<std::string> project_id,
    std::optional<std::string> cwd_hint) {
  using Result = std::expected<void, LocalExecError>;
  std::optional<M3Hook> hook;
  McpHostFactory factory;
  {
    std::lock_guard lock(m3_m_);
    hook = m3_;
    factory = mcp_factory_;
  }
  if (!hook) co_return Result(std::unexpect, LocalExecError::make("UNAVAILABLE", "m3 host not ready"));
  if (auto entry = active(session_id); entry && entry->dispatch &&
                                       entry->session->state().first != ChannelState::Stopped) {
    co_return Result{};
  }
  if (!devices_) co_return Result(std::unexpect, LocalExecError::make("INTERNAL", "no device registry"));
  auto registering = devices_->ensure_registered(zorvick_);
  auto device = co_await std::move(registering);
  if (!device) co_return Result(std::unexpect, LocalExecError::from(device.error()));

  const bool dispatch = has(roles, "dispatch") && !has(roles, "exec");
  fs::path folder = options_.home;
  if (dispatch) {
    std::optional<fs::path> project;
    if (project_id && !project_id->empty()) {
      auto looking = project_folder(std::nullopt, *project_id);
      project = (co_await std::move(looking)).folder;
    }
    fs::path chat = dispatch_chat_dir(chats_dir_, session_id).value_or(options_.home);
    folder = dispatch_cwd::choose(session_id, std::move(project), cwd_hint, std::move(chat));
  }
  auto roots = Roots::create({folder});
  if (folder.empty() || !roots) co_return Result(std::unexpect, LocalExecError::make("FOLDER_UNREADABLE", "home missing"));

  // The session's own exec channel gives way: its execution site changed.
  const auto before = active(session_id);
  stop_active(session_id, false, before && !before->dispatch ? "exec_site_changed" : "restarting");

  auto executor = Executor::create(std::move(*roots), options_.shell, exec::process_env(), options_.executor);
  executor->with_cwd(folder);
  if (dispatch) {
    executor->with_project_root(folder);
    if (auto resolver = archive_resolver()) executor->set_archive_resolver(resolver);
  }
  auto exec_session = ExecSession::create(session_id, executor, events(), options_.detach_grace, options_.channel.clock);
  auto session = std::make_shared<ExecSessionPort>(exec_session);

  channel::ChannelConfig config;
  config.session_id = session_id;
  config.device_id = *device;
  config.os = "linux";
  config.shell = options_.shell;
  config.helper_version = options_.helper_version;
  config.cwd = unicode::utf8_lossy(folder.native());
  if (dispatch) {
    // MCP host, policy hook with the desktop confirmation, and the exec-record recorder.
    attach_m3(*session, install_policy(*session, executor, {config.cwd}, config), config);
    attach_recorder(*exec_session, roles);
  } else {
    ResolverPair resolver;
    if (hook->new_resolver) resolver = hook->new_resolver();
    if (factory && resolver.resolver) session->set_mcp(factory(session_id, resolver.resolver, session_guard(exec_session)));
    session->set_policy_hook([set_policy = resolver.set_policy](const ExecPolicy& policy) -> std::vector<std::string> {
      if (set_policy) set_policy(policy);
      return {};
    });
  }
  config.supported_protocols = {std::string(channel::kProtocolV1), std::string(channel::kProtocolV2)};
  config.roles = roles;
  config.roots.clear();
  config.machine_id = hook->machine_id;
  channel::log_event(options_.channel.log_dir, session_id, dispatch ? "dispatch" : "mcp_only", "start");
  start_machine_conn(std::move(session), std::move(config), std::move(executor));
  co_return Result{};
}

void LocalExec::restart_failed(const std::string& session_id, const std::string& code) {
  if (auto entry = active(session_id); entry && entry->session->state().first != ChannelState::Stopped) return;
  const std::string reason = "open:" + code;
  channel::log_event(options_.channel.log_dir, session_id, "stopped", "reason=" + reason + " after=restarting");
  send_event(SessionEvent{SessionEvent::State{session_id, ChannelState::Stopped, reason, std::nullopt}});
}

}  // namespace local_exec
