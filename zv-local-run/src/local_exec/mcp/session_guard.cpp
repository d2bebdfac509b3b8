// A session's checks and records of the programs it runs as MCP servers: those of its "exec"
// requests.

#include "local_exec/mcp/session_guard.h"

#include "json/object_builder.h"
#include "local_exec/exec/executor.h"
#include "local_exec/op_runner.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/records/exec_records.h"
#include "local_exec/records/request_log.h"
#include "local_exec/session/exec_session.h"

namespace local_exec {

namespace {

// Ties the MCP host's guard interface to one exec session, so a server program passes the same
// guard and lands in the same records as a command. The session is held weakly and locked anew in
// each call, so the guard never keeps it alive between calls. Once it is gone, the check denies,
// the recording calls do nothing and there is no project folder.
json::Value exec_args(const std::string& command) { return json::ObjectBuilder(1).add("command", command).take(); }

class SessionGuard final : public McpSessionGuard {
 public:
  explicit SessionGuard(std::weak_ptr<ExecSession> session) : session_(std::move(session)) {}

  std::optional<OpError> check(const exec::ProgramLine& program, const std::string& request_id,
                               const std::filesystem::path& cwd) override {
    auto session = session_.lock();
    if (!session) return OpError{"denied", "会话已结束"};
    Roots roots = session->executor()->roots().for_op(SensitiveOp::Exec);
    // The confirmation carries the caller's request id; passing the same id to started() or
    // refused() ties the question to its record.
    roots = roots.with_confirm_ctx(ConfirmCtx{request_id, "exec", program.shown, std::nullopt, session->remote_confirms()});
    return exec::check_program(program, roots.guard(), cwd);
  }

  std::function<void(std::optional<std::int64_t>)> started(const std::string& request_id, const std::string& command,
                                                           const std::filesystem::path& cwd) override {
    auto session = session_.lock();
    std::shared_ptr<SessionRecorder> recorder = session ? session->recorder() : nullptr;
    // Without a recorder the caller still gets a callable function, so it can report the end
    // without testing for an empty one.
    if (!recorder) return [](std::optional<std::int64_t>) {};
    RequestState state;
    state.request_id = request_id;
    state.op = "exec";
    state.summary = session::summarize("exec", exec_args(command));
    // The record is written as finished at once, "ok" with zero duration, though the program is
    // only starting; its exit code follows through the hook.
    state.status = "ok";
    state.started_ms = session->clock().now_ms();
    state.duration_ms = 0;
    recorder->finished(state, policy::display(cwd), request_id);
    // The hook is taken now and held by the lambda, so reporting the end needs no second lock of a
    // session that may be gone by then.
    return [hook = recorder->bg_exit_hook(), request_id](std::optional<std::int64_t> code) { hook(request_id, code); };
  }

  void refused(const std::string& request_id, const std::string& command) override {
    auto session = session_.lock();
    std::shared_ptr<SessionRecorder> recorder = session ? session->recorder() : nullptr;
    if (!recorder) return;
    recorder->rejected(json::ObjectBuilder(3)
                           .add("request_id", request_id)
                           .add("op", "exec")
                           .add("args", exec_args(command))
                           .take());
  }

  std::optional<std::filesystem::path> project_folder() override {
    auto session = session_.lock();
    if (!session) return std::nullopt;
    return session->executor()->project_root();
  }

 private:
  std::weak_ptr<ExecSession> session_;
};

}  // namespace

std::shared_ptr<McpSessionGuard> session_guard(std::weak_ptr<ExecSession> session) {
  return std::make_shared<SessionGuard>(std::move(session));
}

}  // namespace local_exec
