// Claude Code processes: start and reuse, the stream-json output turned into run events, turn
// results, approvals, the end of the process and the orderly stop.

#include "harness/claude_code_proc.h"

#include <signal.h>

#include <utility>

#include "harness/claude_code_harness.h"
#include "harness/claude_code_last.h"
#include "harness/claude_code_text.h"
#include "harness/local_run_wire.h"
#include "harness/sink_slot.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "proc/child.h"
#include "proc/lifetimes.h"
#include "proc/line_reader.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "unicode/shown_text.h"
#include "unicode/text.h"

namespace claude_code {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs one agent process per session and turns its line-by-line JSON output into events on the
// session's slot. spawn reuses a live process or starts one, and start_tasks then launches the
// input writer, the output readers and the exit watcher. Output passes from read_output through
// on_line to a handler and leaves by emit; input goes from send_line through a channel to
// write_input. The handlers, answer and stop share state_ under state_m_, while callers that wait
// for a turn or the process to end watch phase_. on_exit publishes the last phase after the
// closing events.
constexpr std::string_view kLog = "harness";
constexpr std::string_view kEnded = "The Claude Code process has ended";
constexpr std::size_t kTailMax = 2000;
// How much of a tool's command or path, and of the agent's title, an approval shows.
constexpr std::size_t kShownDetailChars = 500;

// A missing or null parent id means the line is the main agent's own.
bool from_sub_agent(const json::Value& line) {
  const json::Value* parent = line.find("parent_tool_use_id");
  return parent && !parent->is_null();
}

// Applies the rule for stored references, so one that is accepted here can also be resumed later.
bool usable_ref(const std::string& ref) { return harness::ClaudeCodeLast{ref, {}}.resumable(); }

// Unsigned values are taken only up to INT64_MAX; a larger one gives nothing instead of wrapping
// to a negative number, and so does a value that is not an integer.
std::optional<std::int64_t> i64_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

json::Value status_ready(const std::string& ref, std::string reason) {
  return json::Object{{"status", "harness_ready"}, {"resume_ref", ref}, {"reason", std::move(reason)}};
}

json::Value error_event(std::string code, std::string message, bool retryable) {
  return json::Object{{"code", std::move(code)}, {"message", std::move(message)}, {"retryable", retryable}};
}

// Waits on the phase until `done` holds for it.
template <class Pred>
asio::awaitable<void> wait_phase(std::shared_ptr<Proc> proc, Pred done) {
  auto [value, version] = proc->phase().get();
  while (!done(value)) {
    auto change = proc->phase().changed(version);
    std::tie(value, version) = co_await std::move(change);
  }
}

asio::awaitable<void> wait_true(rt::Watch<bool>& flag) {
  auto [value, version] = flag.get();
  while (!value) {
    auto change = flag.changed(version);
    std::tie(value, version) = co_await std::move(change);
  }
}

// The agent's input, one line after the other in the order they were sent. A line that cannot be
// written whole within the limit leaves a torn line in the pipe, so the input ends there, as it
// does when it is closed; whatever still waits then fails.
asio::awaitable<void> write_input(std::unique_ptr<proc::WritePipe> pipe, rt::Receiver<InputLine> lines,
                                  rt::CancelToken closed, std::chrono::milliseconds limit) {
  for (;;) {
    auto popping = rt::until_cancelled(closed, lines.pop());
    auto next = co_await std::move(popping);
    // The outer optional is empty when the input was closed, the inner one when the channel has no
    // more lines; both end the writer.
    if (!next || !*next) break;
    InputLine line = std::move(**next);
    auto writing = rt::with_timeout(limit, rt::until_cancelled(closed, pipe->write_all(line.text)));
    auto written = co_await std::move(writing);
    // Three layers must all hold: no timeout, no cancellation, and a write that reported success.
    // The result is set before the loop ends, so the sender of a failed line gets its answer too.
    bool ok = written && *written && **written;
    line.written->set(ok);
    if (!ok) break;
  }
  // Cancelling wakes senders still waiting in send_line and makes later calls fail at once. It
  // matters most when the loop ended on a failed write, where nobody else has closed the input
  // yet.
  closed.cancel();
  lines.close();
  pipe->close();
}

// Drops the beginning so at most kTailMax bytes remain, cutting on a character boundary.
void keep_tail(std::string& tail) {
  if (tail.size() <= kTailMax) return;
  // The cut only moves forward past UTF-8 continuation bytes, so the tail may end up slightly
  // under the limit. With 2001 bytes that begin with a two-byte character, cut starts at 1, moves
  // to 2 and leaves 1999 bytes.
  std::size_t cut = tail.size() - kTailMax;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

}  // namespace

json::Value interrupt_line() {
  return json::Object{{"type", "control_request"},
                      {"request_id", "req_" + uuid_simple()},
                      {"request", json::Object{{"subtype", "interrupt"}}}};
}

Proc::Proc(fs::path cwd, std::optional<std::uint32_t> pgid, std::shared_ptr<SinkSlot> slot,
           std::unique_ptr<proc::WritePipe> stdin_pipe, std::string resume_ref, std::optional<std::string> model,
           std::chrono::milliseconds write_limit)
    : cwd_(std::move(cwd)),
      pgid_(pgid),
      phase_(Phase{}),
      slot_(std::move(slot)),
      stdin_(std::move(stdin_pipe)),
      write_limit_(write_limit),
      model_(std::move(model)) {
  // own_ref is copied before the next line moves the parameter away; both start out equal and may
  // part in on_init.
  state_.own_ref = resume_ref;
  state_.resume_ref = std::move(resume_ref);
  std::tie(input_, input_rx_) = rt::channel<InputLine>();
  // Without an input pipe no writer is started, so the input counts as closed from the beginning
  // and send_line fails instead of waiting for an answer.
  if (!stdin_) input_closed_.cancel();
}

Proc::~Proc() = default;

std::string Proc::resume_ref() {
  std::lock_guard lock(state_m_);
  return state_.resume_ref;
}

// Unlike resume_ref, which follows each usable id the agent announces, this one stops changing
// once own_ref_settled is set.
std::string Proc::own_ref() {
  std::lock_guard lock(state_m_);
  return state_.own_ref;
}

// ---- start ----

asio::awaitable<std::expected<std::shared_ptr<Proc>, std::string>> Proc::spawn(
    std::shared_ptr<ClaudeCodeHarness> harness, std::string session_id, std::optional<std::string> resume_ref,
    std::optional<std::string> model) {
  using Out = std::expected<std::shared_ptr<Proc>, std::string>;
  // An invalid model is dropped, not refused: a new process then starts without a --model option,
  // and a live one keeps the model it has.
  if (model && !valid_model(*model)) model.reset();
  auto locking = harness->lock_procs();
  // Except on the reuse path below, the guard is held until this coroutine returns. Two calls for
  // the same session therefore cannot both find no process and start one each.
  rt::Mutex::Guard procs = co_await std::move(locking);

  if (auto it = harness->procs().find(session_id); it != harness->procs().end() && it->second->phase().value().alive) {
    std::shared_ptr<Proc> p = it->second;
    // Released before the model change, because sending waits for the agent to read its input and
    // other sessions need the table meanwhile. The shared pointer keeps the process object valid.
    procs.release();
    if (model) {
      bool differs;
      {
        // model_m_ is taken twice in short scopes so that it is not held across the co_await
        // between them.
        std::lock_guard lock(p->model_m_);
        differs = p->model_ != model;
      }
      if (differs) {
        json::Value line = json::Object{{"type", "control_request"},
                                        {"request_id", uuid_v4()},
                                        {"request", json::Object{{"subtype", "set_model"}, {"model", *model}}}};
        auto sending = p->send_line(std::move(line));
        auto sent = co_await std::move(sending);
        if (!sent) co_return Out(std::unexpected(sent.error()));
        std::lock_guard lock(p->model_m_);
        // Recorded only after the line was written, so after a failed send the next call still
        // sees a difference and tries again. The agent's reply is not awaited.
        p->model_ = model;
      }
    }
    co_return Out(std::move(p));
  }

  auto exe = harness->exe();
  if (!harness->workdirs()) {  // a harness built without working folders can start nothing
    co_return Out(std::unexpected(exe ? "The working directory is unavailable: no working folders"
                                      : "Claude Code was not found. Install it following the official instructions first"));
  }
  auto resolving = harness->workdirs()->resolve(session_id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(std::unexpected("The working directory is unavailable: " + resolved.error()));
  if (!exe) co_return Out(std::unexpected("Claude Code was not found. Install it following the official instructions first"));
  // A reference given by the caller wins over the remembered one. When neither exists, resume_ref
  // stays empty, and that is what selects a new conversation further down.
  if (!resume_ref) {
    // The stored record is a store read: on the pool.
    auto recalling = rt::spawn_blocking([&] { return harness->recall(session_id); });
    if (auto record = co_await std::move(recalling)) resume_ref = record->resume_ref;
  }
  auto slot = harness->slot_for(session_id);
  // The folder's own permission mode takes precedence over the configured default. A mode that
  // cannot be mapped ends the start here, before any folder is created.
  auto mode = map_permission_mode(resolved->permission_mode.value_or(harness->config().permission_mode));
  if (!mode) co_return Out(std::unexpected(mode.error()));
  const fs::path& dir = resolved->dir;
  // A look at the folder and the making of its missing parents wait on the disk: on the pool.
  auto making = rt::spawn_blocking([&dir] {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return std::error_code();
    // The first look may have left an error for a folder that simply does not exist yet; it must
    // not be mistaken for the result of creating it.
    ec.clear();
    fs::create_directories(dir, ec);
    // Looks again, since the path may exist as something other than a folder. If this look itself
    // fails, its own error is kept instead of being replaced by not_a_directory.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
  });
  if (const std::error_code ec = co_await std::move(making)) {
    co_return Out(std::unexpected("The working directory is unavailable: " + ec.message()));
  }
  std::string ref = resume_ref.value_or(uuid_v4());
  // Checked for both sources, since a caller's reference has not passed recall. This has to come
  // before the command line is built from it.
  if (!usable_ref(ref)) co_return Out(std::unexpected(std::string("resume_ref is invalid")));

  proc::Command cmd;
  cmd.program = exe->path;
  cmd.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--permission-prompt-tool", "stdio", "--permission-mode", *mode};
  if (resume_ref) {
    // Joined to its option, so that no reference can ever be read as an option of its own.
    cmd.args.push_back("--resume=" + ref);
  } else {
    cmd.args.push_back("--session-id");
    cmd.args.push_back(ref);
  }
  if (model) {
    cmd.args.push_back("--model");
    cmd.args.push_back(*model);
  }
  cmd.cwd = dir;
  cmd.in = cmd.out = cmd.err = proc::Stdio::Pipe;
  // A group of its own lets signal_group and watch_exit signal the agent's children through one
  // group id without touching this program's group.
  cmd.new_group = true;
  auto starting = proc::spawn_retrying(std::move(cmd));
  auto started = co_await std::move(starting);
  if (!started) co_return Out(std::unexpected("Cannot start Claude Code: " + started.error().message()));
  auto child = std::make_unique<proc::Child>(std::move(*started));
  std::optional<std::uint32_t> pgid;
  // A pid that is not positive is never used as a group id: to kill(), zero and negative numbers
  // address whole groups of processes.
  if (child->pid() > 0) pgid = static_cast<std::uint32_t>(child->pid());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto p = std::make_shared<Proc>(dir, pgid, slot, std::move(in), ref, model, harness->config().input_write_limit);
  // A resumed conversation is the run's own from the start; a new one is named by its agent.
  if (resume_ref) p->with_state([](ProcState& s) { s.own_ref_settled = true; });
  // Emitted before the tasks start, so harness_ready comes ahead of anything read from the agent's
  // output.
  p->emit("status", status_ready(ref, "claude_code " + exe->version.value_or("?") + " mode=" + *mode));
  p->start_tasks(std::move(child), std::move(out), std::move(err));
  // Asks the process for its reference instead of using ref: the output task is already running
  // and an init line may have changed it. The lambda's references stay valid because this frame is
  // suspended until the work is done.
  auto remembering = rt::spawn_blocking([&] { harness->remember(session_id, p->resume_ref(), dir); });
  co_await std::move(remembering);
  // Entered while the table's lock is still held. An earlier process of the session that is no
  // longer alive is replaced here.
  harness->procs()[session_id] = p;
  co_return Out(std::move(p));
}

void Proc::start_tasks(std::unique_ptr<proc::Child> child, std::unique_ptr<proc::ReadPipe> out,
                       std::unique_ptr<proc::ReadPipe> err) {
  // The tasks given this pointer keep the object alive until they finish, even if the process
  // table drops it first.
  auto self = shared_from_this();
  {
    std::lock_guard lock(group_m_);
    // Stored before any task runs, so a signal_group call from the first output line already finds
    // the owner.
    owner_ = child->owner();
  }
  if (err) {
    // Cleared before the reader starts, so watch_exit cannot take the error output for finished
    // while it is still being read.
    err_done_.set(false);
    // The lambda captures nothing and takes its objects as parameters. Parameters are moved into
    // the coroutine's frame, whereas captures would die with the temporary lambda while the task
    // still runs.
    rt::spawn([](std::shared_ptr<Proc> p, std::unique_ptr<proc::ReadPipe> pipe) -> asio::awaitable<void> {
      co_await p->read_stderr(std::move(pipe));
    }(self, std::move(err)));
  }
  if (stdin_) {
    // The writer receives the pipe, the channel's end and the token but no pointer to this object,
    // so it does not prolong the object's life. After this, stdin_ and input_rx_ are moved from.
    rt::spawn(write_input(std::move(stdin_), std::move(input_rx_), input_closed_, write_limit_));
  }
  rt::spawn([](std::shared_ptr<Proc> p, std::unique_ptr<proc::ReadPipe> pipe) -> asio::awaitable<void> {
    co_await p->read_output(std::move(pipe));
  }(self, std::move(out)));
  rt::spawn([](std::shared_ptr<Proc> p, std::unique_ptr<proc::Child> c) -> asio::awaitable<void> {
    co_await p->watch_exit(std::move(c));
  }(self, std::move(child)));
}

// Returns success only once the writer has reported the whole line as written, not when it is
// merely queued. It says nothing about whether the agent acted on the line.
asio::awaitable<Text> Proc::send_line(json::Value value) {
  if (input_closed_.is_cancelled()) co_return std::unexpected(std::string(kEnded));
  InputLine line{json::to_string(value), std::make_shared<rt::OnceCell<bool>>()};
  // The newline ends the message in the line-based protocol; without it the agent would keep
  // waiting for the rest.
  line.text.push_back('\n');
  // Kept separately because the line, with its own pointer to the cell, is moved into the channel
  // next.
  std::shared_ptr<rt::OnceCell<bool>> written = line.written;
  if (!input_.send(std::move(line))) co_return std::unexpected(std::string(kEnded));
  // The writer answers within its limit, or the input closes and drops what still waits.
  auto waiting = rt::until_cancelled(input_closed_, written->wait());
  (void)co_await std::move(waiting);
  // The cell decides, not the way the wait ended: a line written just before the input closed
  // still counts as sent, and an empty cell means it was dropped.
  const bool* ok = written->get();
  if (!ok || !*ok) co_return std::unexpected(std::string(kEnded));
  co_return Text();
}

// ---- the three tasks ----

asio::awaitable<void> Proc::read_output(std::unique_ptr<proc::ReadPipe> pipe) {
  proc::LineReader reader(*pipe, kOutputLineLimit);
  for (;;) {
    auto reading = reader.next_line();
    auto line = co_await std::move(reading);
    if (!line && line.error() == std::errc::value_too_large) {
      // The agent is ended before its output fills this computer's memory; nothing more of it is read.
      std::string message = "Claude Code printed a line longer than " + std::to_string(kOutputLineLimit) +
                            " bytes; the run was stopped";
      // Recorded before the kill, so on_exit reports this reason instead of an unexpected exit.
      with_state([&](ProcState& s) { s.ended_for = message; });
      emit("error", error_event("output_too_large", message, false));
      signal_group(true);
      break;
    }
    if (!line || !*line) break;
    // Each line is handled to its end before the next one is read, which keeps events in the order
    // of the output. A handler that waits, such as the one for retries, holds back reading
    // meanwhile.
    auto handling = on_line(std::move(**line));
    co_await std::move(handling);
  }
  // Set on each way out of the loop, because watch_exit waits for it before it reports the exit.
  out_done_.set(true);
}

asio::awaitable<void> Proc::read_stderr(std::unique_ptr<proc::ReadPipe> pipe) {
  char buf[4096];
  std::uint64_t bytes = 0;
  for (;;) {
    auto reading = pipe->read_some(buf, sizeof buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) break;
    bytes += *got;
    std::string chunk = unicode::utf8_lossy(std::string_view(buf, *got));
    // Shared with on_exit, which may read the tail before this loop has ended, as watch_exit waits
    // only a limited time. The lock is gone again before the next read is awaited.
    std::lock_guard lock(stderr_m_);
    stderr_tail_ += chunk;
    keep_tail(stderr_tail_);
  }
  // Only the amount is logged; the text itself is kept in the tail for the exit message.
  if (bytes > 0) logging::debug(kLog, "claude_code stderr", {{"bytes", static_cast<unsigned long long>(bytes)}});
  err_done_.set(true);
}

void Proc::signal_group(bool force) {
  std::shared_ptr<proc::Owner> owner;
  {
    std::lock_guard lock(group_m_);
    // Once the leader is reaped, the system may give its id to an unrelated process, so the group
    // is signalled only before that. group_m_ makes the test and the signal one step with respect
    // to watch_exit.
    if (!reaped_ && pgid_) kill_group(static_cast<std::int32_t>(*pgid_), force);
    owner = owner_;
  }
  // Also what left the group (a setsid child) or its parent.
  if (owner) owner->signal(force ? SIGKILL : SIGTERM);
}

asio::awaitable<void> Proc::watch_exit(std::unique_ptr<proc::Child> child) {
  // Should this task end any other way than through on_exit (the runtime cancels it), waiters
  // on the phase learn that it will not change again instead of hanging.
  struct Closer {
    rt::Watch<Phase>& phase;
    ~Closer() {
      if (!phase.value().closed) phase.modify([](Phase& p) { p.closed = true; });
    }
  } closer{phase_};
  auto ending = child->exited();
  co_await std::move(ending);
  std::optional<proc::ExitStatus> status;
  {
    // The leader is a zombie here, so its group id still names only its own group.
    std::lock_guard lock(group_m_);
    if (pgid_) kill_group(static_cast<std::int32_t>(*pgid_), true);
    // Reaping happens under the same lock as the kill above and the flag below. Otherwise
    // signal_group could run between them and signal an id that is already free.
    status = child->try_wait();
    reaped_ = true;
  }
  // Nothing the agent started outlives it, whatever it did to its group or parent; what turns
  // up later is killed by the reaper, the owner being no longer live.
  if (const auto& owner = child->owner()) {
    owner->signal(SIGKILL);
    owner->end();
  }
  // The pipes can still hold the last result line or the cause of a crash after the process is
  // gone, so both readers get time to finish. Each wait is bounded, at most 4 s together, so a
  // pipe that stays open cannot hold back on_exit.
  auto out_wait = rt::with_timeout(2000ms, wait_true(out_done_));
  co_await std::move(out_wait);
  auto err_wait = rt::with_timeout(2000ms, wait_true(err_done_));
  co_await std::move(err_wait);
  std::optional<int> code = status ? status->code() : std::nullopt;
  // With no exit code the first argument is false and -1 is just a filler: on_exit then says
  // "killed by a signal" and does not print the number.
  on_exit(code.has_value(), code.value_or(-1));
}

// ---- events ----

void Proc::emit(std::string kind, json::Value payload) {
  // Payloads go through the redactor before they reach the slot, so handlers should emit here and
  // not on slot_ directly.
  slot_->emit(std::move(kind), redactor_.redact_value(payload));
}

asio::awaitable<void> Proc::on_line(std::string line) {
  auto parsed = json::parse(line);
  if (!parsed) {
    logging::debug(kLog, "non-json line from claude_code ignored", {{"bytes", static_cast<unsigned long long>(line.size())}});
    co_return;
  }
  const json::Value& v = *parsed;
  const json::Value* type = v.find("type");
  // Lines without a text type, and types not named below, are passed over without an event, so
  // additions to the agent's protocol do not end the run.
  if (!type || !type->is_string()) co_return;
  const std::string& t = type->as_string();
  if ((t == "user" || t == "assistant") && from_sub_agent(v)) {
    // A sub-agent's messages belong to its parent's tool call: nothing of them is the main
    // agent's, not even an error the main agent goes on to recover from.
    co_return;
  }
  if (t == "user") {
    on_user(v);
  } else if (t == "assistant") {
    on_assistant(v);
  } else if (t == "system") {
    std::string sub = json::string_or(v, "subtype");
    if (sub == "init") on_init(v);
    if (sub == "api_retry") {
      auto retry = on_api_retry(v);
      co_await std::move(retry);
    }
  } else if (t == "result") {
    on_result(v);
  } else if (t == "control_request") {
    on_control_request(v);
  } else if (t == "control_cancel_request") {
    const json::Value* id = v.find("request_id");
    if (!id || !id->is_string()) co_return;
    std::lock_guard lock(state_m_);
    // The map is keyed by our approval ids while the agent names its request id, hence the search
    // by value. A follow-up question keeps the request id of the first, so a cancellation finds it
    // as well.
    std::erase_if(state_.pending, [&](const auto& e) { return e.second.request_id == id->as_string(); });
  }
}

void Proc::on_init(const json::Value& v) {
  const json::Value* sid = v.find("session_id");
  if (!sid || !sid->is_string()) return;
  if (!usable_ref(sid->as_string())) {
    // It would be resumed on a command line: a text that could read as an option is never kept.
    logging::warn(kLog, "claude_code init line with an unusable session id ignored");
    return;
  }
  {
    std::lock_guard lock(state_m_);
    // For a new conversation the first usable id becomes the run's own. For one resumed as A whose
    // init line says B, own_ref stays A while resume_ref becomes B.
    if (!state_.own_ref_settled) {
      state_.own_ref = sid->as_string();
      state_.own_ref_settled = true;
    }
    // A repeated init line with the same id changes nothing and emits no second harness_ready.
    if (state_.resume_ref == sid->as_string()) return;
    state_.resume_ref = sid->as_string();
  }
  auto or_q = [&](const char* key) {
    const json::Value* x = v.find(key);
    return x && x->is_string() ? x->as_string() : std::string("?");
  };
  emit("status", status_ready(sid->as_string(), "claude_code " + or_q("claude_code_version") + " model=" + or_q("model")));
}

namespace {
// Returns null for missing, malformed and empty content alike. The pointer leads into v and is
// valid only as long as v is.
const json::Array* content_of(const json::Value& v) {
  const json::Value* message = v.find("message");
  const json::Value* content = message ? message->find("content") : nullptr;
  if (!content || !content->is_array() || content->as_array().empty()) return nullptr;
  return &content->as_array();
}
}  // namespace

void Proc::on_assistant(const json::Value& v) {
  const json::Array* items = content_of(v);
  std::uint64_t turn;
  {
    std::lock_guard lock(state_m_);
    // Keeps the first error of the turn for on_result to report, and none once a fatal one was
    // already reported. This happens before the content check, so a message without content still
    // records its error.
    if (const json::Value* e = v.find("error"); e && e->is_string() && !state_.agent_error && !state_.fatal_reported) {
      state_.agent_error = e->as_string();
    }
    turn = state_.turn;
  }
  if (!items) return;
  std::string message_id;
  // Not null here: content_of returned items, so the message exists.
  const json::Value* message = v.find("message");
  if (const json::Value* id = message->find("id"); id && id->is_string()) {
    message_id = id->as_string();
  } else {
    std::lock_guard lock(state_m_);
    // Messages without an id are numbered m1, m2 and so on; the counter is not reset between
    // turns, so these names do not repeat within a process.
    message_id = "m" + std::to_string(++state_.message_counter);
  }
  for (const auto& item : *items) {
    std::string type = json::string_or(item, "type");
    if (type == "tool_use") {
      std::string id = json::string_or(item, "id");
      std::string name = json::string_or(item, "name");
      const json::Value* in = item.find("input");
      json::Value input = in ? *in : json::Value();
      auto path = write_path(name, input, cwd_);
      {
        std::lock_guard lock(state_m_);
        // The later tool_result line is looked up by this id alone, so the name and path are kept
        // until on_user collects them.
        state_.tools[id] = ToolCall{name, path};
      }
      json::Object p{{"tool_call_id", id}, {"tool", name}, {"phase", "started"},
                     {"input", summarize_input(input)}, {"turn", json::Value::u64(turn)}};
      if (path) p.push_back("path", *path);
      emit("tool", std::move(p));
    } else if (type == "text") {
      const json::Value* text = item.find("text");
      if (!text || !text->is_string() || text->as_string().empty()) continue;
      std::uint64_t n;
      {
        std::lock_guard lock(state_m_);
        // Counts text blocks per message id, across lines that share it: the first text of message
        // x becomes x.t0, the next x.t1. A tool_use item or an empty text takes no number.
        n = state_.text_counters[message_id]++;
      }
      emit("message", json::Object{{"message_id", message_id + ".t" + std::to_string(n)},
                                   {"role", "assistant"},
                                   {"text", text->as_string()},
                                   {"turn", json::Value::u64(turn)}});
    }
  }
}

void Proc::on_user(const json::Value& v) {
  const json::Array* items = content_of(v);
  if (!items) return;
  for (const auto& item : *items) {
    if (json::string_or(item, "type") != "tool_result") continue;
    std::string id = json::string_or(item, "tool_use_id");
    ToolCall call;
    std::uint64_t turn;
    {
      std::lock_guard lock(state_m_);
      // A call is taken out when its result arrives. For an id that is not known, the event still
      // goes out, with an empty tool name and no path.
      if (auto it = state_.tools.find(id); it != state_.tools.end()) {
        call = std::move(it->second);
        state_.tools.erase(it);
      }
      turn = state_.turn;
    }
    const json::Value* err = item.find("is_error");
    bool is_error = err && err->is_bool() && err->as_bool();
    const json::Value* content = item.find("content");
    std::string output = truncate(tool_result_text(content ? *content : json::Value()), 8000);
    // Must come before the payload is built, which moves output away.
    auto code = exit_code_of(output);
    json::Object p{{"tool_call_id", id}, {"tool", call.name}, {"phase", is_error ? "failed" : "finished"},
                   {"output", std::move(output)}, {"turn", json::Value::u64(turn)}};
    if (code) p.push_back("exit_code", json::Value::i64(*code));
    if (call.path) p.push_back("path", *call.path);
    emit("tool", std::move(p));
  }
}

// ---- turn results ----

asio::awaitable<void> Proc::on_api_retry(const json::Value& v) {
  auto status = i64_of(v.find("error_status"));
  // Retries without a status, or with one that is not fatal, are left to the agent, which is
  // already trying again.
  if (!status) co_return;
  auto e = model_http_error(*status, json::string_or(v, "error"));
  if (!e || !e->fatal) co_return;
  {
    std::lock_guard lock(state_m_);
    state_.fail_reason = e->message;
    // Several retry lines may report the same failure. Each updates the reason, but only the first
    // emits the error and interrupts; on_result resets the flag for the next turn.
    if (std::exchange(state_.fatal_reported, true)) co_return;
  }
  emit("error", error_event(e->code, e->message, e->retryable));
  // Ends the pointless retrying. The result line that closes the turn then finds fail_reason set
  // and becomes run_failed. A failed send is ignored, as the input has ended in that case.
  auto sending = send_line(interrupt_line());
  (void)co_await std::move(sending);
}

void Proc::on_result(const json::Value& v) {
  bool stopped, fatal;
  std::uint64_t turn;
  std::string ref;
  std::optional<std::string> agent_error, fail_reason;
  {
    // Copies what the decisions below need in one step, so that no event is emitted while the lock
    // is held.
    std::lock_guard lock(state_m_);
    stopped = state_.stopped || state_.stop_intent != StopIntent::None;
    turn = state_.turn;
    ref = state_.resume_ref;
    fatal = state_.fatal_reported;
    agent_error = state_.agent_error;
    fail_reason = state_.fail_reason;
  }
  std::string text = truncate(json::string_or(v, "result"), 1000);
  const json::Value* sub_v = v.find("subtype");
  std::string subtype = sub_v && sub_v->is_string() ? sub_v->as_string() : "success";
  std::optional<json::Object> usage;
  if (const json::Value* u = v.find("usage"); u && u->is_object()) {
    auto num = [&](const char* key) { return i64_of(u->find(key)); };
    json::Object o{{"input_tokens", json::Value::i64(num("input_tokens").value_or(0))},
                   {"output_tokens", json::Value::i64(num("output_tokens").value_or(0))},
                   {"cache_read_tokens", json::Value::i64(num("cache_read_input_tokens").value_or(0))}};
    // The other counts fall back to 0, but this one is left out when the agent did not give it.
    if (auto c = num("cache_creation_input_tokens")) o.push_back("cache_creation_tokens", json::Value::i64(*c));
    usage = std::move(o);
  }
  // A fatal error was already reported by on_api_retry, and a stopped turn is expected to end
  // abnormally, so neither gets a further error event.
  bool check_errors = !fatal && !stopped;
  if (auto api = i64_of(v.find("api_error_status")); api && check_errors) {
    // When the status maps to no known error, check_errors stays true and the general checks below
    // still look at the result.
    if (auto e = model_http_error(*api, text)) {
      if (e->fatal) fail_reason = e->message;
      emit("error", error_event(e->code, e->message, e->retryable));
      check_errors = false;
    }
  } else if (api) {
    check_errors = false;
  }
  // Without a recorded agent error, a subtype other than success or a true is_error gives a
  // general error, retryable only for error_during_execution.
  if (check_errors) {
    if (!agent_error) {
      const json::Value* is_err = v.find("is_error");
      bool flagged = is_err && is_err->is_bool() && is_err->as_bool();
      if (subtype != "success" || flagged) {
        emit("error", error_event(subtype, "The turn did not finish normally: " + subtype,
                                  subtype == "error_during_execution"));
      }
    } else {
      const std::string& e = *agent_error;
      std::string_view trimmed = unicode::trim(text);
      // The result text leads and the agent's code follows. Text "Try later" with the error
      // rate_limit gives "Try later (rate_limit)", code rate_limited, retryable; with no text, a
      // fixed sentence carries the code.
      std::string message = trimmed.empty() ? "The agent reported an error: " + e : std::string(trimmed) + " (" + e + ")";
      std::string code = e == "rate_limit" ? "rate_limited" : e == "billing_error" ? "quota_exhausted" : e;
      // These two fail the run and not just the turn: fail_reason turns the status below into
      // run_failed.
      if (e == "billing_error" || e == "authentication_failed") fail_reason = message;
      bool retry = code == "overloaded" || code == "rate_limited" || code == "server_error";
      emit("error", error_event(code, std::move(message), retry));
    }
  }
  json::Object status;
  // A stop takes precedence over a failure, so a stopped turn is reported as turn_stopped even
  // with a fail reason. An odd subtype alone does not fail the run either: it gives turn_completed
  // with the subtype as reason.
  if (fail_reason && !stopped) {
    status = json::Object{{"status", "run_failed"}, {"turn", json::Value::u64(turn)}, {"reason", *fail_reason},
                          {"resume_ref", ref}};
    if (usage) status.push_back("usage", *usage);
  } else {
    status = json::Object{{"status", stopped ? "turn_stopped" : "turn_completed"}, {"turn", json::Value::u64(turn)},
                          {"resume_ref", ref}};
    if (usage) status.push_back("usage", *usage);
    if (!fail_reason && subtype != "success") status.push_back("reason", subtype);
  }
  emit("status", std::move(status));

  std::optional<std::uint64_t> next_turn;
  {
    std::lock_guard lock(state_m_);
    const json::Value* ids = v.find("user_message_uuids");
    // When the agent names the messages this turn took in, exactly those leave the queue;
    // otherwise one turn is assumed to have used the oldest. With a and b queued, ids [a] leave b
    // for a next turn, while ids [a, b] leave none.
    if (ids && ids->is_array() && !ids->as_array().empty()) {
      std::erase_if(state_.queued, [&](const std::string& q) {
        for (const auto& id : ids->as_array()) {
          if (id.is_string() && id.as_string() == q) return true;
        }
        return false;
      });
    } else if (!state_.queued.empty()) {
      state_.queued.erase(state_.queued.begin());
    }
    // These belong to the finished turn; left set, they would make the next one look stopped or
    // failed.
    state_.turn_running = state_.stopped = state_.fatal_reported = false;
    state_.agent_error.reset();
    state_.fail_reason.reset();
    state_.text_counters.clear();
    // Messages still waiting start the next turn at once, unless a stop was requested, in which
    // case they stay queued.
    if (!state_.queued.empty() && state_.stop_intent == StopIntent::None) {
      state_.turn_running = true;
      next_turn = ++state_.turn;
    }
  }
  // With a further turn starting, the phase is left as it is, so wait_turn does not wake between
  // queued turns.
  if (!next_turn) {
    phase_.modify([](Phase& p) { p.turn_running = false; });
  } else {
    emit("status", json::Object{{"status", "turn_started"}, {"turn", json::Value::u64(*next_turn)}});
  }
}

void Proc::on_exit(bool exited_normally, int code) {
  StopIntent intent;
  std::string ref;
  std::optional<std::string> ended_for;
  {
    std::lock_guard lock(state_m_);
    // The agent can no longer receive an answer, so later calls to answer find no such approval.
    state_.pending.clear();
    state_.turn_running = false;
    intent = state_.stop_intent;
    ref = state_.resume_ref;
    ended_for = state_.ended_for;
  }
  // Wakes anyone still waiting in send_line, who then gets the message that the process has ended.
  close_input();
  // The order of these cases matters. A requested interruption wins over any failure, and a known
  // reason in ended_for wins over the unexpected exit. Any other stop intent ends without an
  // event.
  if (intent == StopIntent::Interrupted) {
    emit("status", json::Object{{"status", "run_interrupted"}, {"reason", "stopped"}, {"resume_ref", ref}});
  } else if (intent == StopIntent::None && ended_for) {
    emit("status", json::Object{{"status", "run_failed"}, {"reason", *ended_for}, {"resume_ref", ref}});
  } else if (intent == StopIntent::None) {
    std::string ending = exited_normally ? "exit code " + std::to_string(code) : "killed by a signal";
    std::string tail;
    {
      std::lock_guard lock(stderr_m_);
      tail = std::string(unicode::trim(stderr_tail_));
    }
    std::string message = tail.empty() ? "Claude Code exited unexpectedly (" + ending + ")"
                                       : "Claude Code exited unexpectedly (" + ending + "): " + tail;
    emit("error", error_event("harness_exited", message, true));
    emit("status", json::Object{{"status", "run_failed"}, {"reason", message}, {"resume_ref", ref}});
  }
  // Set after the closing events, so whoever waits for the end of the process finds them already
  // emitted.
  phase_.set(Phase{false, false, true});
}

// ---- approvals ----

void Proc::on_control_request(const json::Value& v) {
  const json::Value* request = v.find("request");
  if (!request || json::string_or(*request, "subtype") != "can_use_tool") return;
  const json::Value* rid = v.find("request_id");
  if (!rid || !rid->is_string()) return;
  Pending entry;
  entry.request_id = rid->as_string();
  entry.tool_name = json::string_or(*request, "tool_name");
  if (const json::Value* in = request->find("input")) entry.input = *in;
  std::string approval_id = "apr_" + uuid_simple();
  std::uint64_t turn = with_state([](ProcState& s) { return s.turn; });
  json::Value payload;
  if (entry.tool_name != "AskUserQuestion") {
    // The detail is what would run (the command, the file's path), shown as a person must see
    // it; the agent's own title is only its claim and goes beside it.
    const json::Value* title = request->find("title");
    const bool titled = title && title->is_string();
    // The title stands in for the detail only when the request carries no input at all to
    // describe.
    const std::string detail = titled && entry.input.is_null() ? title->as_string() : describe_tool(entry.tool_name, entry.input);
    json::Object permission{{"approval_id", approval_id}, {"kind", "permission"}, {"tool", entry.tool_name},
                            {"detail", unicode::shown_text(detail, kShownDetailChars)}};
    permission.push_back("tool_call_id", json::string_or(*request, "tool_use_id"));
    permission.push_back("turn", json::Value::u64(turn));
    if (titled) permission.push_back("title", unicode::shown_text(title->as_string(), kShownDetailChars));
    payload = std::move(permission);
  } else if (const json::Value* qs = entry.input.find("questions"); qs && qs->is_array() && !qs->as_array().empty()) {
    // Only the first question is shown now; answer() brings up the rest one by one from
    // entry.questions.
    payload = question_payload(approval_id, entry.tool_name, qs->as_array().front(), turn);
    entry.questions = qs->as_array();
  } else {
    // No usable question list: entry.questions stays unset, so answer() replies with a plain allow
    // or deny.
    payload = json::Object{{"approval_id", approval_id}, {"kind", "question"}, {"tool", entry.tool_name},
                           {"question", ""}, {"turn", json::Value::u64(turn)}};
  }
  if (const json::Value* s = request->find("permission_suggestions"); s && !s->is_null()) {
    entry.permission_suggestions = *s;
  }
  {
    std::lock_guard lock(state_m_);
    // Entered before the event goes out, so an answer that comes back at once finds it.
    state_.pending[approval_id] = std::move(entry);
  }
  emit("approval", std::move(payload));
}

// The first member of the result tells whether this process held the approval when asked, the
// second how handling it went. An id that is not pending gives false, so a caller can tell that
// from a failed answer.
asio::awaitable<Proc::Answered> Proc::answer(local_runs::AnswerApprovalArgs args) {
  {
    std::lock_guard lock(state_m_);
    if (!state_.pending.contains(args.approval_id)) co_return Answered{false, {}};
  }
  const std::string& d = args.decision;
  // Checked before the entry is taken out, so an unknown decision leaves the approval pending and
  // it can be answered again.
  if (d != "allow" && d != "deny" && d != "answer") {
    co_return Answered{true, std::unexpected("Unknown decision: " + d)};
  }
  json::Object decision;
  std::string request_id;
  std::optional<json::Value> next_question;
  {
    std::lock_guard lock(state_m_);
    std::uint64_t turn = state_.turn;
    // Looked up afresh because the lock was released since the first check; a cancellation or
    // another answer may have taken the entry meanwhile. Removing it under this lock lets only one
    // answer through.
    auto it = state_.pending.find(args.approval_id);
    if (it == state_.pending.end()) co_return Answered{true, std::unexpected(std::string("No such pending approval"))};
    Pending entry = std::move(it->second);
    state_.pending.erase(it);
    request_id = entry.request_id;
    if (!entry.questions) {
      if (d == "deny") {
        decision = json::Object{{"behavior", "deny"}, {"message", "The user denied this tool call"}};
      } else {
        decision = json::Object{{"behavior", "allow"}, {"updatedInput", entry.input}};
        // The agent's suggested permission changes go back only if the user asked to remember the
        // choice; otherwise the permission covers this one call.
        if (args.remember == true && entry.permission_suggestions) {
          decision.push_back("updatedPermissions", *entry.permission_suggestions);
        }
      }
    } else if (d == "deny") {
      // Declining any one question refuses the whole request, and the answers collected so far are
      // dropped.
      decision = json::Object{{"behavior", "deny"}, {"message", "The user declined to answer"}};
    } else {
      const json::Array& qs = *entry.questions;
      std::string question = entry.index < qs.size() ? json::string_or(qs[entry.index], "question") : std::string();
      entry.answers.set(question, args.answer.value_or(""));
      // With two questions, the first answer moves index to 1, which files the entry under a new
      // approval id and shows the second question. The second answer moves it to 2, and the
      // collected answers go to the agent as one reply.
      ++entry.index;
      if (entry.index < qs.size()) {
        std::string new_id = "apr_" + uuid_simple();
        next_question = question_payload(new_id, entry.tool_name, qs[entry.index], turn);
        entry.permission_suggestions.reset();
        state_.pending[new_id] = std::move(entry);
      } else {
        json::Value input = entry.input;
        // The answers are added to the agent's own input, which is otherwise sent back unchanged;
        // an input that is not an object goes back without them.
        if (json::Object* o = input.if_object()) {
          o->set("answers", entry.answers);
        }
        decision = json::Object{{"behavior", "allow"}, {"updatedInput", std::move(input)}};
      }
    }
  }
  // Nothing is written to the agent while questions remain. The event is emitted here, once the
  // lock is released and the new entry is in place.
  if (next_question) {
    emit("approval", std::move(*next_question));
    co_return Answered{true, {}};
  }
  json::Value line = json::Object{
      {"type", "control_response"},
      {"response", json::Object{{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(decision)}}}};
  auto sending = send_line(std::move(line));
  auto sent = co_await std::move(sending);
  co_return Answered{true, sent};
}

// ---- stop ----

asio::awaitable<bool> wait_with_timeout(std::shared_ptr<Proc> proc, std::chrono::milliseconds limit) {
  auto waiting = rt::with_timeout(limit, wait_phase(proc, [](const Phase& p) { return !p.alive || p.closed; }));
  co_return co_await std::move(waiting);
}

asio::awaitable<bool> wait_turn(std::shared_ptr<Proc> proc) {
  auto waiting = wait_phase(proc, [](const Phase& p) { return !p.turn_running || !p.alive || p.closed; });
  co_await std::move(waiting);
  Phase now = proc->phase().value();
  // False only when the wait ended because the phase was closed while it still showed a live
  // process with a running turn.
  co_return !now.turn_running || !now.alive;
}

asio::awaitable<void> Proc::stop(std::shared_ptr<Proc> p, StopIntent intent, std::chrono::milliseconds first,
                                 std::chrono::milliseconds second) {
  bool running;
  {
    std::lock_guard lock(p->state_m_);
    // The first request's intent stays; a later stop does not change how the end is reported. It
    // is set before anything is sent, so on_result and on_exit already see it.
    if (p->state_.stop_intent == StopIntent::None) p->state_.stop_intent = intent;
    p->state_.stopped = p->state_.turn_running;
    running = p->state_.turn_running;
  }
  // Comes after the intent is recorded, and spares a process that has already ended the interrupt
  // and the signals.
  if (!p->phase().value().alive) co_return;
  // The first grace counts from the request, so an agent that stopped reading holds the stop
  // no longer than one that reads and ignores the interrupt.
  const auto asked = std::chrono::steady_clock::now();
  if (running) {
    auto sending = rt::with_timeout(first, p->send_line(interrupt_line()));
    (void)co_await std::move(sending);
  }
  // The end of its input tells the agent that nothing more will come, so it can leave by itself
  // before any signal is sent.
  p->close_input();
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  // What sending took is subtracted: with first at 5000 ms and 1200 ms spent on the interrupt,
  // 3800 ms remain. The lower bound of 0 covers a send that used slightly more than the whole
  // grace.
  auto w1 = wait_with_timeout(p, std::max(first - spent, std::chrono::milliseconds(0)));
  if (co_await std::move(w1)) co_return;
  // The steps grow harsher, each only after the one before ran out: SIGTERM with the second grace,
  // then SIGKILL with a fixed 2 s. The last result is ignored, so returning does not prove that
  // on_exit has run.
  p->signal_group(false);
  auto w2 = wait_with_timeout(p, second);
  if (co_await std::move(w2)) co_return;
  p->signal_group(true);
  auto w3 = wait_with_timeout(p, 2000ms);
  (void)co_await std::move(w3);
}

}  // namespace claude_code
