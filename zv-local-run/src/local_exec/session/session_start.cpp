// Starting a cloud session's tools here in a chosen working folder: its roots, the refusals of
// sessions that must not run here, keeping a session that already runs with the same roots,
// and otherwise a fresh executor, session and exec channel task.

#include <unistd.h>

#include "devices/devices.h"
#include "local_exec/exec/executor.h"
#include "local_exec/folders/extra_dirs.h"
#include "local_exec/local_exec.h"
#include "local_exec/preview/preview_restarter.h"
#include "local_exec/session/exec_session.h"
#include "local_exec/session/exec_session_port.h"
#include "rt/runtime.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/errors.h"

// Brings a session to life in a working folder, in an order that leaves a running one alone until
// its replacement can be built. start_session first works out the roots, then refuses sessions
// that are closed, run elsewhere or belong to another device, and then returns the status of a
// matching running session. Otherwise it checks the folders, stops the old session, and hands a
// new executor, session and channel configuration to start_with. The stop count taken at the
// beginning reveals a sign-out during the waits.
extern char** environ;

namespace local_exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The refusals here share the code CONFLICT; the reason in the details tells them apart.
LocalExecError conflict(std::string message, const char* reason) {
  json::Object details;
  details.push_back("reason", reason);
  return LocalExecError{"CONFLICT", std::move(message), json::Value(std::move(details))};
}

// The process environment now; a variable that is not UTF-8 is left out.
EnvPairs process_env_pairs() {
  EnvPairs env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Split at the first equals sign, so "A=b=c" gives "A" and "b=c"; an entry without one is
    // dropped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !unicode::is_utf8(entry)) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace

asio::awaitable<std::expected<SessionStatus, LocalExecError>> LocalExec::start_session(
    fs::path workdir, SessionInfo info, std::string session_id, Scope scope, std::optional<std::uint64_t> epoch) {
  using Result = std::expected<SessionStatus, LocalExecError>;
  // Read before the first wait. A caller that has already waited passes its own earlier count, so
  // a stop during that time is noticed too.
  const std::uint64_t began = epoch.value_or(stops());
  auto checking = session_extra_dirs(info, workdir);
  std::vector<ExtraDir> extra = co_await std::move(checking);
  std::vector<fs::path> roots = extra_dirs::merge_roots({workdir}, extra_dirs::paths(extra));
  std::vector<std::string> root_texts;
  // The texts serve the comparison with a running session below and are then stored with the new
  // one.
  for (const auto& r : roots) root_texts.push_back(unicode::utf8_lossy(r.native()));

  if (info.state == "deleted" || info.state == "archived") {
    co_return Result(std::unexpect, conflict("session archived", "session_archived"));
  }
  // An absent site also differs from "local_device" and is refused, whereas an absent state passes
  // the check above.
  if (info.tool_execution_site != "local_device") {
    co_return Result(std::unexpect, conflict("session does not execute on a local device", "not_local_exec"));
  }
  if (!devices_) co_return Result(std::unexpect, LocalExecError::make("INTERNAL", "no device registry"));
  auto registering = devices_->ensure_registered(zorvick_);
  auto device = co_await std::move(registering);
  if (!device) co_return Result(std::unexpect, LocalExecError::from(device.error()));
  auto token = zorvick_->quovanta_token();
  std::optional<zorvick::StoredToken> signed_in = co_await std::move(token);
  const std::string user_id = signed_in ? signed_in->user_id : std::string();
  // A session with no executing device is refused here as well, since an empty optional never
  // equals the device id.
  if (info.executing_device_id != *device) {
    co_return Result(std::unexpect, conflict("session executes on another device", "not_exec_device"));
  }
  // Signed out while the lookups were out: neither a restart nor a start of this session now.
  if (stops() != began) co_return Result(std::unexpect, LocalExecError::from(zorvick::ZvError::not_signed_in()));

  if (auto running = active(session_id)) {
    // Kept just when the channel is not stopped and both roots and scope match. The lists are
    // compared in order, so the same folders in another order cause a restart.
    if (running->session->state().first != ChannelState::Stopped && running->roots == root_texts &&
        running->scope == scope) {
      co_return status_of(*running, options_.home);
    }
  }
  // Checked before stop_active, so a missing folder refuses the start and leaves the old session
  // running.
  auto checked = Roots::create(roots);
  if (!checked) co_return Result(std::unexpect, LocalExecError::make("FOLDER_UNREADABLE", "folder missing"));
  stop_active(session_id, false, "restarting");

  auto executor = Executor::create(std::move(*checked), options_.shell, process_env_pairs(), options_.executor);
  executor->with_cwd(workdir).with_project_root(workdir);
  if (options_.channel.clock) executor->with_clock(options_.channel.clock);
  if (auto resolver = archive_resolver()) executor->set_archive_resolver(std::move(resolver));
  executor->set_launch_hook(std::make_shared<const LaunchHook>(preview_->hook(session_id, user_id)));

  auto session = ExecSession::create(session_id, executor, events(), options_.detach_grace,
                                     options_.channel.clock ? options_.channel.clock : rt::system_clock());
  channel::ChannelConfig hello = build_hello(session_id, *device, scope, workdir, options_);
  hello.extra_dirs = std::move(extra);
  // The session's callback holds the service weakly, so the session does not keep it alive; once
  // the service is gone, a request records no activity.
  session->set_on_request([weak = weak_from_this(), session_id] {
    if (auto self = weak.lock()) {
      // Service and id are passed as parameters because those live in the coroutine frame.
      // Captures would belong to the temporary closure, which is gone before the coroutine
      // finishes.
      rt::spawn([](std::shared_ptr<LocalExec> service, std::string id) -> boost::asio::awaitable<void> {
        auto touching = service->touch_active(std::move(id));
        co_await std::move(touching);
      }(std::move(self), session_id));
    }
  });
  // Hands on the count from the beginning, not a fresh one, so the whole start is measured against
  // the same moment.
  co_return start_with(std::make_shared<ExecSessionPort>(session), executor, std::move(hello), scope,
                       std::move(root_texts), began);
}

}  // namespace local_exec
