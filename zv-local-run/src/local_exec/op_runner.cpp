// The operation runner: the checks of each op, blocking work on the blocking pool raced
// against the request's stop signal and its time limit, commands handed to the executor.

#include "local_exec/op_runner.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <utility>

#include "local_exec/deny/deny.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/foreground.h"
#include "local_exec/fileops/archive.h"
#include "local_exec/fileops/fetch_attachment.h"
#include "local_exec/fileops/file_ops.h"
#include "local_exec/policy/argument_words.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/roots.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/sandbox/sandbox.h"
#include "local_exec/skill_index.h"
#include "logging/log.h"
#include "rt/mutex.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"

namespace exec {

namespace asio = boost::asio;
using local_exec::OpError;
using local_exec::OpOutcome;

namespace {

// Must agree with the branches of run_op: a name listed here without a branch there passes
// known_op and still ends in unsupported_op. The array's size is written out, so a new name needs
// a larger number too.
constexpr std::array<std::string_view, 11> kOps{"exec", "read", "write", "edit", "glob", "grep",
                                               "archive", "kill_shell", "bash_output", "skill_index",
                                               "fetch_attachment"};

OpError err(std::string_view code, std::string message) { return OpError{std::string(code), std::move(message)}; }

OpError cancelled() { return err("cancelled", "已取消"); }

// Runs `work` on the blocking pool, detached: a race that the work loses leaves it running, and
// its outcome is dropped. An escaping exception becomes `abnormal`.
template <class F>
std::shared_ptr<rt::OnceCell<OpOutcome>> start_blocking(F work, OpError abnormal) {
  // The lambda is noexcept, so an exception leaving it would end the process. That is why both
  // handlers are here, and why whoever waits on the cell gets an outcome even after a throw.
  return rt::start_blocking([work = std::move(work), abnormal = std::move(abnormal)]() mutable noexcept -> OpOutcome {
    try {
      return work();
    } catch (const std::exception& e) {
      logging::warn("local_exec", "blocking operation ended abnormally", {{"error", e.what()}});
    } catch (...) {
    }
    return std::unexpected(abnormal);
  });
}

// The first of the work's outcome, the stop signal ("cancelled") and, when given, the time
// limit on the call's clock. Work that loses is told so through `given_up`, when it listens.
asio::awaitable<OpOutcome> race(std::shared_ptr<rt::OnceCell<OpOutcome>> cell, local_exec::OpCall& call,
                                std::optional<std::chrono::milliseconds> limit, OpError on_timeout,
                                std::shared_ptr<std::atomic<bool>> given_up = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  // Raises the flag from its destructor, so the work is told on each path that ends without its
  // result: stop, time limit, or the waiting coroutine being destroyed. `won` must be set before
  // the co_return, or a finished operation would count as lost.
  struct Lost {
    std::shared_ptr<std::atomic<bool>> flag;
    bool won = false;
    ~Lost() {
      if (flag && !won) flag->store(true);
    }
  } lost{std::move(given_up)};
  // Without a limit no timer takes part and `on_timeout` is never used, which is why run_exec can
  // pass an empty OpError.
  if (!limit) {
    // The `||` finishes with the first branch to succeed and cancels the others; the index of the
    // result names the winner, 0 for the work and 1 for the stop signal. Cancelling ends only the
    // wait on the cell, not the function running on the pool.
    auto both = cell->wait() || call.stop->fired();
    auto r = co_await std::move(both);
    lost.won = r.index() == 0;
    if (r.index() == 0) co_return *std::get<0>(r);
    co_return std::unexpected(cancelled());
  }
  // Index 2 is the clock here, so the order of the three operands must match the index tests
  // below.
  auto all = cell->wait() || call.stop->fired() || call.clock->sleep(*limit);
  auto r = co_await std::move(all);
  lost.won = r.index() == 0;
  if (r.index() == 0) co_return *std::get<0>(r);
  if (r.index() == 1) co_return std::unexpected(cancelled());
  co_return std::unexpected(std::move(on_timeout));
}

}  // namespace

std::optional<OpError> command_refusal(std::string_view command) {
  // The deny rules come first, so a command that meets both tests is answered with kDeniedMessage.
  if (deny::denied(command)) return err("denied", std::string(kDeniedMessage));
  if (agent_cli_command(command)) return err("denied", std::string(kAgentCliMessage));
  return std::nullopt;
}

namespace {

// A command may run in a sensitive folder only once a person allowed it.
std::optional<OpError> cwd_refusal(const local_exec::Sensitive& guard, const std::filesystem::path& cwd) {
  using local_exec::SensitiveMode;
  if (guard.mode() == SensitiveMode::Allow) return std::nullopt;
  auto label = policy::match_sensitive(guard.entries(), cwd);
  if (!label) return std::nullopt;
  // The person is asked only in mode "confirm"; the short circuit keeps confirm() from being
  // called in other modes, where a matching folder is refused at once.
  if (guard.mode() == SensitiveMode::Confirm && guard.confirm(cwd, *label, local_exec::SensitiveOp::Exec))
    return std::nullopt;
  return err("path_denied", "敏感位置，按本机策略拒绝访问：" + policy::display(cwd));
}

// A location a command reaches: allowed only by a person's yes in mode "confirm".
std::optional<OpError> hit_refusal(const local_exec::Sensitive& guard, const local_exec::SensitiveHit& hit) {
  // There is no branch for mode "allow": a hit handed in under that mode would be refused.
  // argument_hits fits this by returning no hits then.
  if (guard.mode() == local_exec::SensitiveMode::Confirm &&
      guard.confirm(hit.path, hit.name, local_exec::SensitiveOp::Exec))
    return std::nullopt;
  return err("path_denied", "命令涉及敏感位置，按本机策略拒绝：" + policy::display(hit.path));
}

}  // namespace

std::expected<std::vector<std::string>, OpError> sensitive_check(const local_exec::Sensitive& guard,
                                                                 const std::string& command,
                                                                 const std::filesystem::path& cwd) {
  // The folder comes first so that nobody is asked about the command's locations when its folder
  // is already refused. A folder the user allowed is not added to the returned names.
  if (auto refused = cwd_refusal(guard, cwd)) return std::unexpected(std::move(*refused));
  // Every location the command reaches is asked about in turn; the first refusal ends it.
  std::vector<std::string> confirmed;
  for (auto& hit : guard.command_hits(command, cwd)) {
    if (auto refused = hit_refusal(guard, hit)) return std::unexpected(std::move(*refused));
    // Only names that passed hit_refusal get here. run_exec gives the list to read_only_sandbox,
    // so it must hold nothing the user did not allow for this command.
    confirmed.push_back(std::move(hit.name));
  }
  return confirmed;
}

std::optional<OpError> check_program(const ProgramLine& program, const std::optional<local_exec::Sensitive>& guard,
                                     const std::filesystem::path& cwd) {
  // The text rules hold even without a guard, so they must stay ahead of the early return below.
  if (auto refused = command_refusal(program.text)) return refused;
  if (!guard) return std::nullopt;
  if (auto refused = cwd_refusal(*guard, cwd)) return refused;
  // Takes the words already split, since no shell will expand them; sensitive_check reads a whole
  // shell line through command_hits instead.
  for (const auto& hit : policy::argument_hits(*guard, program.words, cwd)) {
    if (auto refused = hit_refusal(*guard, hit)) return refused;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, OpError> check_command(const std::string& command,
                                                               const std::optional<local_exec::Sensitive>& guard,
                                                               const std::filesystem::path& cwd) {
  if (auto refused = command_refusal(command)) return std::unexpected(std::move(*refused));
  // No guard means nothing to confirm, so the answer is an empty list and not an error.
  if (!guard) return std::vector<std::string>{};
  return sensitive_check(*guard, command, cwd);
}

namespace {

asio::awaitable<OpOutcome> run_exec(local_exec::OpCall call) {
  const json::Value* command_v = call.args.find("command");
  if (!command_v || !command_v->is_string()) co_return std::unexpected(err("protocol", "缺少 command"));
  const std::string command = command_v->as_string();
  // Needs only the text and asks nobody, so it runs here, before any pool work. The part that may
  // block on a confirmation follows on the pool.
  if (auto refused = command_refusal(command)) co_return std::unexpected(std::move(*refused));

  auto& executor = call.executor;
  // Filled in before the context goes to with_confirm_ctx below, so the roots receive it with the
  // command already set.
  if (call.ctx) call.ctx->command = command;
  local_exec::Roots roots = executor->roots().for_op(local_exec::SensitiveOp::Exec);
  if (call.ctx) roots = roots.with_confirm_ctx(*call.ctx);

  std::optional<local_exec::ReadOnlySandbox> sandbox;
  if (const auto& guard = roots.guard()) {
    const std::filesystem::path cwd = executor->cwd();
    // Shared with the pool work because that work can outlive this coroutine: after a cancel it
    // may still write here. It is read only once the race was won by a successful check, when the
    // writing is over.
    auto chosen = std::make_shared<std::optional<local_exec::ReadOnlySandbox>>();
    // The sandbox's first use runs its probe to the end: on the pool, with the check.
    auto cell = start_blocking(
        [guard = *guard, command, cwd, chosen, args = call.args]() -> OpOutcome {
          auto checked = sensitive_check(guard, command, cwd);
          if (!checked) return std::unexpected(checked.error());
          *chosen = read_only_sandbox(args, guard, *checked);
          // An empty object only says that the check passed; the sandbox itself travels through
          // `chosen`.
          return json::Object{};
        },
        err("internal", "操作异常结束"));
    // No time limit here: a person may take long to answer, and only the check's end or the stop
    // signal ends the wait. The command's own timeout is worked out further down, so time spent on
    // the question does not shorten it.
    auto raced = race(cell, call, std::nullopt, OpError{});
    OpOutcome checked = co_await std::move(raced);
    if (!checked) co_return std::unexpected(checked.error());
    sandbox = std::move(*chosen);
  }

  const json::Value* bg = call.args.find("run_in_background");
  // Only a real boolean true counts. A string such as "true" leaves the command in the foreground.
  if (bg && bg->is_bool() && bg->as_bool()) {
    // Awaited to its end before the shell starts, and only for a sandboxed command.
    if (sandbox) {
      auto holding = executor->hold_temp();
      co_await std::move(holding);
    }
    const std::filesystem::path dir = executor->cwd();
    // Starting runs on the pool but is not raced against the stop signal, so background_started
    // learns how the start went. It gets the same `dir` as the start, even if the executor's
    // folder changes meanwhile.
    auto starting = rt::spawn_blocking([executor, command, dir, sandbox] { return executor->start_shell(command, dir, sandbox); });
    auto started = co_await std::move(starting);
    co_return executor->background_started(command, dir, sandbox.has_value(), std::move(started));
  }

  // `timeout_ms` has effect only on this path, and the sink is handed over only here: a background
  // job gets neither.
  auto timeout = foreground_timeout(executor->limits(), call.timeout_ms);
  auto run = run_foreground(executor, command, timeout, std::move(sandbox), call.stop, std::move(call.sink));
  co_return co_await std::move(run);
}

// A file operation's value as the result object (its operations answer objects).
OpOutcome as_object(std::expected<json::Value, OpError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // A value that is not an object breaks the result's shape and becomes an "internal" failure; an
  // error passes through unchanged.
  if (json::Object* o = r->if_object()) return std::move(*o);
  return std::unexpected(err("internal", "操作异常结束"));
}

asio::awaitable<OpOutcome> run_file_op(local_exec::OpCall call) {
  using local_exec::SensitiveOp;
  auto& executor = call.executor;
  // Whatever is not one of these three counts as a write, so an operation added later gets the
  // stricter treatment until it is named here.
  const bool reads = call.op == "read" || call.op == "glob" || call.op == "grep";
  local_exec::Roots roots = executor->roots();
  // Folders granted by a successful "skill_index" are added for reads only; "write" and "edit"
  // keep the plain roots.
  if (reads) roots = roots.with_read_only(executor->read_grants());
  roots = roots.for_op(reads ? SensitiveOp::Read : SensitiveOp::Write);
  if (call.ctx) roots = roots.with_confirm_ctx(*call.ctx);
  const std::filesystem::path cwd = executor->cwd();
  std::chrono::milliseconds limit = executor->limits().op_timeout;
  // The question to the user is asked inside the pool work, so its waiting time runs against this
  // limit. With an op_timeout of 30 seconds the race allows 90 when a confirmation may come up.
  if (roots.guard() && roots.guard()->may_wait_confirm()) limit += std::chrono::seconds(60);

  // An image decode listens: once the request has its answer it stops and frees its memory.
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  // Everything is captured by value or shared pointer, because after a timeout or cancel the work
  // runs on while this coroutine and its locals are gone.
  auto cell = start_blocking(
      [op = call.op, args = call.args, roots = std::move(roots), cwd, limits = executor->limits(),
       sink = call.sink, given_up]() -> OpOutcome {
        if (op == "read") {
          return as_object(read_op(args, roots, cwd, limits, sink, [&given_up] { return given_up->load(); }));
        }
        return as_object(file_op(op, args, roots, cwd, limits));
      },
      err("internal", "操作异常结束"));
  // Gives up this coroutine's sender, so the copy inside the work is the one this operation still
  // holds and the stream can end with the work.
  call.sink.reset();
  auto raced = race(cell, call, limit, err("timeout", "操作超时"), given_up);
  co_return co_await std::move(raced);
}

asio::awaitable<OpOutcome> run_archive_op(local_exec::OpCall call) {
  auto& executor = call.executor;
  auto cell = start_blocking(
      [args = call.args, resolver = executor->archive_resolver(), project = executor->project_root(),
       sink = call.sink, guard = executor->roots().guard()]() -> OpOutcome {
        return as_object(archive::run_archive(args, resolver.get(), project, sink, guard));
      },
      err("internal", "打包异常结束"));
  call.sink.reset();
  // Packing gets four times the usual limit: an op_timeout of 30 seconds allows 120. No flag is
  // passed, so an archive that loses the race runs on to its end.
  auto raced = race(cell, call, 4 * executor->limits().op_timeout, err("timeout", "打包超时"));
  co_return co_await std::move(raced);
}

// The index is read on the blocking pool; only a successful one grants its folder for reading.
asio::awaitable<OpOutcome> run_skill_index_op(local_exec::OpCall call) {
  auto executor = call.executor;
  using Indexed = std::expected<std::pair<json::Object, std::filesystem::path>, OpError>;
  // Shared for the same reason as `chosen` in run_exec: the work may write it after the race is
  // lost. The first value is a mere placeholder, since expected needs one; it is read only after
  // the work has won.
  auto indexed = std::make_shared<Indexed>(std::unexpected(OpError{}));
  auto cell = start_blocking(
      [args = call.args, resolver = executor->archive_resolver(), project = executor->project_root(),
       guard = executor->roots().guard(), indexed]() -> OpOutcome {
        *indexed = skill_index::run_skill_index(args, resolver.get(), project, guard);
        if (!*indexed) return std::unexpected(indexed->error());
        return json::Object{};
      },
      err("internal", "取索引异常结束"));
  auto raced = race(cell, call, executor->limits().op_timeout, err("timeout", "取索引超时"));
  OpOutcome done = co_await std::move(raced);
  if (!done) co_return done;
  // Granting waits for the race to be won. An index that finishes after a cancel or timeout
  // therefore opens no folder, although its work ran to the end.
  executor->grant_read((*indexed)->second);
  co_return std::move((*indexed)->first);
}

asio::awaitable<OpOutcome> run_fetch_attachment(local_exec::OpCall call) {
  using namespace asio::experimental::awaitable_operators;
  auto& executor = call.executor;
  const std::filesystem::path workdir = executor->workdir();
  auto parsed = fetch_attachment::parse(call.args);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));

  using Prepared = std::expected<std::pair<std::filesystem::path, std::filesystem::path>, OpError>;
  Prepared prepared;
  try {
    // Folder preparation is neither timed nor stoppable. An exception from the pool is turned into
    // an "internal" failure, so it does not leave the operation as a throw.
    auto prepare = rt::spawn_blocking([workdir, roots = executor->roots(), id = parsed->attachment_id,
                                       name = parsed->file_name]() -> Prepared {
      return fetch_attachment::prepare_dir(workdir, roots, id, name);
    });
    prepared = co_await std::move(prepare);
  } catch (const std::exception&) {
    prepared = std::unexpected(err("internal", "操作异常结束"));
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const auto [folder, dest] = *prepared;
  const std::filesystem::path part = folder / std::string(fetch_attachment::kPartName);

  // Downloads into one folder share its part file: one at a time, from the first byte written
  // until the part file is moved into place or removed.
  auto folder_lock = fetch_attachment::folder_lock(folder);
  // Declared outside the block so the lock lasts beyond its acquisition. On a failure path
  // remove_part runs before the guard is destroyed, so it cannot delete the part file of the next
  // download into this folder.
  rt::Mutex::Guard held;
  {
    // Waiting for the lock can be cancelled but has no time limit; the 120 seconds below count
    // from the start of this request's own download.
    auto acquire = folder_lock->lock() || call.stop->fired();
    auto got = co_await std::move(acquire);
    if (got.index() != 0) co_return std::unexpected(cancelled());
    held = std::get<0>(std::move(got));
  }

  // The size in the answer is the one given in the arguments, not one measured on the written
  // file.
  const std::uint64_t size = parsed->size;
  auto download = fetch_attachment::download(*parsed, part) || call.stop->fired() ||
                  call.clock->sleep(std::chrono::seconds(120));
  auto r = co_await std::move(download);
  // Index 1 is the stop signal and 2 the clock. The group resumes only after the losing branches
  // have ended, so the part file is removed after the download coroutine has finished.
  if (r.index() != 0) {
    fetch_attachment::remove_part(part);
    co_return std::unexpected(r.index() == 1 ? cancelled() : err("timeout", "下载超时"));
  }
  auto digest = std::get<0>(std::move(r));
  if (!digest) {
    fetch_attachment::remove_part(part);
    co_return std::unexpected(std::move(digest.error()));
  }

  // An empty optional means the move succeeded. An exception is turned into a text as well, so a
  // single branch below cleans up both kinds of failure.
  std::optional<std::string> move_failed;
  try {
    auto rename = rt::spawn_blocking([part, dest] { return fetch_attachment::move_into_place(part, dest); });
    move_failed = co_await std::move(rename);
  } catch (const std::exception&) {
    move_failed = "background task failed";
  }
  if (move_failed) {
    fetch_attachment::remove_part(part);
    co_return std::unexpected(err("internal", "保存文件失败：" + *move_failed));
  }
  // The part name is free again once the file has moved, so the next download may start. The git
  // step below does not touch the part file and needs no lock.
  held.release();
  // A failure here is ignored on purpose: the attachment is already in place, so the request still
  // succeeds.
  try {
    auto exclude = rt::spawn_blocking(
        [workdir, roots = executor->roots()] { fetch_attachment::exclude_from_git(workdir, roots); });
    co_await std::move(exclude);
  } catch (const std::exception&) {
  }
  json::Object out;
  out.push_back("path", policy::display(dest));
  out.push_back("size", json::Value::u64(size));
  out.push_back("sha256", "sha256:" + *digest);
  co_return out;
}

}  // namespace

bool known_op(std::string_view op) {
  for (auto o : kOps) {
    if (o == op) return true;
  }
  return false;
}

OpError unsupported_op(std::string_view op) { return err("protocol", "不支持的操作：" + std::string(op)); }

// Moves the call into the chosen coroutine, which then owns the executor, arguments and stop
// signal for as long as it runs.
asio::awaitable<OpOutcome> run_op(local_exec::OpCall call) {
  const std::string op = call.op;
  if (op == "exec") {
    auto run = run_exec(std::move(call));
    co_return co_await std::move(run);
  }
  if (op == "read" || op == "write" || op == "edit" || op == "glob" || op == "grep") {
    auto run = run_file_op(std::move(call));
    co_return co_await std::move(run);
  }
  if (op == "archive") {
    auto run = run_archive_op(std::move(call));
    co_return co_await std::move(run);
  }
  if (op == "skill_index") {
    auto run = run_skill_index_op(std::move(call));
    co_return co_await std::move(run);
  }
  if (op == "fetch_attachment") {
    auto run = run_fetch_attachment(std::move(call));
    co_return co_await std::move(run);
  }
  // These two are answered directly by the executor, without the pool, a race or a time limit.
  if (op == "kill_shell") co_return call.executor->kill_shell(call.args);
  if (op == "bash_output") co_return call.executor->bash_output(call.args);
  co_return std::unexpected(unsupported_op(op));
}

}  // namespace exec
