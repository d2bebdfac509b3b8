// A request from acceptance to its end: the request task and its output task, the "output",
// "result" and "request_state" frames, the store of finished results and the answers to
// "query" frames.

#include <limits>

#include "json/object_builder.h"
#include "json/write.h"
#include "local_exec/policy/remote_confirm.h"
#include "local_exec/records/exec_records.h"
#include "local_exec/session/exec_session.h"
#include "logging/log.h"
#include "rt/runtime.h"

namespace local_exec {

namespace asio = boost::asio;

namespace {

constexpr const char* kLog = "local_exec";

bool streams_output(std::string_view op, const json::Value& args) {
  if (op == "read" || op == "archive") return true;
  if (op != "exec") return false;
  const json::Value* bg = args.find("run_in_background");
  return !(bg && bg->is_bool() && bg->as_bool());
}

std::string state_frame(std::string_view request_id, std::string_view status, bool dropped) {
  json::ObjectBuilder b(4);
  b.add("type", "request_state").add("request_id", request_id).add("status", status);
  b.add_if_true("dropped_output", dropped);
  return json::to_string(b.take());
}

std::string status_of_failure(std::string_view code) {
  if (code == "timeout") return "timed_out";
  if (code == "interrupted" || code == "cancelled") return std::string(code);
  return "failed";
}

}  // namespace

// Output of one request that may wait for its pump: a command writing faster than the channel
// takes it is read no faster.
constexpr std::size_t kOutputHeld = 256 * 1024;

asio::awaitable<void> ExecSession::request_task(std::shared_ptr<ExecSession> self, RequestRun run) {
  const std::int64_t started = self->clock_->mono_ms();
  OpOutcome outcome;
  if (!exec::known_op(run.op)) {
    outcome = std::unexpected(exec::unsupported_op(run.op));
  } else {
    OpCall call;
    call.timeout_ms = run.timeout_ms;
    call.ctx = ConfirmCtx{run.request_id, run.op, std::nullopt, run.purpose, self->remote_confirms_};
    call.executor = self->executor_;
    call.op = run.op;
    call.args = run.args;
    call.stop = run.stop;
    call.clock = self->clock_;

    std::shared_ptr<rt::Watch<bool>> pumped;
    std::optional<OutputSink> end_mark;  // this task's own end of the request's output queue
    if (streams_output(run.op, run.args)) {
      auto [tx, rx] = rt::bounded_channel<OutputItem>(kOutputHeld, output_weight);
      pumped = std::make_shared<rt::Watch<bool>>(false);
      rt::spawn(pump_output(self, run.request_id, run.output, std::move(rx), pumped));
      end_mark = tx;
      call.sink = std::move(tx);
    }
    OpRunner runner;
    {
      std::lock_guard lock(self->runner_m_);
      runner = self->runner_;
    }
    try {
      auto op = runner(std::move(call));
      outcome = co_await std::move(op);
    } catch (const std::exception& e) {
      logging::warn(kLog, "operation ended abnormally", {{"op", run.op}, {"error", e.what()}});
      outcome = std::unexpected(OpError{"internal", "操作异常结束"});
    }
    if (pumped) {
      // The output streamed before the result was taken stands ahead of the end mark, and the
      // result goes out once the pump has handed all of it to the channel: on the channel an
      // output frame never follows its result, however slowly the channel is read. (A reader
      // of a pipe that a left-over process still holds may keep its copy of the sink; what it
      // streams after the mark is not sent, and the result holds it.)
      auto marking = end_mark->push(OutputItem{});
      co_await std::move(marking);
      end_mark.reset();
      auto finished = pumped->changed(0);
      co_await std::move(finished);
    }
  }
  std::optional<StopReason> reason = run.stop->reason();
  auto elapsed = std::chrono::milliseconds(self->clock_->mono_ms() - started);
  self->finish_request(run, std::move(outcome), reason, elapsed);
}

asio::awaitable<void> ExecSession::pump_output(std::shared_ptr<ExecSession> self, std::string request_id,
                                               std::shared_ptr<OutputCache> cache, rt::Receiver<OutputItem> items,
                                               std::shared_ptr<rt::Watch<bool>> done) {
  const bool keep = self->resume().resume_requests;
  std::uint64_t seq = 0;
  bool ended = false;
  for (;;) {
    auto next = items.pop();
    std::optional<OutputItem> item = co_await std::move(next);
    if (!item) break;
    // The end mark (no stream name): the result may follow. What comes later is still taken
    // off the queue, so that no reader waits on it, but never sent.
    if (item->stream.empty()) {
      ended = true;
      done->set(true);
      continue;
    }
    if (ended) continue;
    std::string text = json::to_string(json::ObjectBuilder(5)
                                           .add("type", "output")
                                           .add("request_id", request_id)
                                           .add("stream", item->stream)
                                           .add("seq", seq)
                                           .add("data", item->text)
                                           .take());
    if (keep) {
      std::lock_guard lock(self->outputs_m_);
      cache->push(seq, text);
    }
    if (self->state().first == ChannelState::Connected) {
      auto pushing = self->push(std::move(text));
      co_await std::move(pushing);
    }
    ++seq;
  }
  if (!ended) done->set(true);
}

void ExecSession::finish_request(RequestRun& run, OpOutcome outcome, std::optional<StopReason> reason,
                                 std::chrono::milliseconds elapsed) {
  if (reason == StopReason::Cancel) outcome = std::unexpected(OpError{"cancelled", "已取消"});
  if (reason == StopReason::Interrupt)
    outcome = std::unexpected(OpError{"interrupted", "连接断开，请求未完成（不会重放）"});
  const auto duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));

  json::Object frame;
  frame.push_back("type", "result");
  frame.push_back("request_id", run.request_id);
  LogEntry& entry = run.entry;
  std::optional<std::string> background_id;
  if (outcome) {
    frame.push_back("ok", true);
    for (auto& [key, value] : *outcome) {
      frame.set(key, key == "duration_ms" ? json::Value::u64(duration_ms) : value);
    }
    frame.set("duration_ms", json::Value::u64(duration_ms));
    const json::Value* timed_out = outcome->find("timed_out");
    entry.status = timed_out && timed_out->is_bool() && timed_out->as_bool() ? "timed_out" : "ok";
    const json::Value* code = outcome->find("exit_code");
    if (code && code->is_i64()) entry.exit_code = code->as_i64();
    if (code && code->is_u64() && code->as_u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      entry.exit_code = static_cast<std::int64_t>(code->as_u64());
    const json::Value* bg = outcome->find("background_id");
    if (bg && bg->is_string()) background_id = bg->as_string();
  } else {
    frame.push_back("ok", false);
    frame.push_back("error", json::ObjectBuilder(2)
                                 .add("code", outcome.error().code)
                                 .add("message", outcome.error().message)
                                 .take());
    frame.push_back("duration_ms", json::Value::u64(duration_ms));
    entry.status = status_of_failure(outcome.error().code);
    entry.error_code = outcome.error().code;
  }
  entry.duration_ms = duration_ms;

  if (auto rec = recorder()) {
    RequestState state;
    state.request_id = entry.request_id;
    state.op = entry.op;
    state.summary = entry.summary;
    state.status = entry.status;
    state.error_code = entry.error_code;
    state.exit_code = entry.exit_code;
    state.started_ms = entry.started_at;
    state.duration_ms = static_cast<std::int64_t>(duration_ms);
    rec->finished(state, run.cwd, background_id);
  }

  std::string text = json::to_string(json::Value(std::move(frame)));
  // The output is complete: the pump has handed over everything before the end mark, and
  // nothing after it is kept. What is left of it stays beside the result for replay.
  Done done{text, clock_->mono_ms(), std::move(run.output)};
  if (done.output) {
    std::lock_guard lock(outputs_m_);
    done.output_bytes = done.output->total();
    done.output_lost = done.output->dropped();
  }
  if (done.output_bytes == 0) done.output.reset();
  std::vector<std::shared_ptr<OutputCache>> freed;
  {
    // The result is queued in the same step that makes it visible as done: a query or a
    // repeat of the id that sees it done answers after the result itself, never before it.
    // (The send only queues the frame; the writer wakes on its own strand.)
    std::lock_guard lock(requests_m_);
    if (reason != StopReason::Interrupt) send(text);
    kept_bytes_ += text.size() + done.output_bytes;
    if (done.output) finished_outputs_.push_back(run.request_id);
    slots_[run.request_id] = std::move(done);
    finished_.push_back(run.request_id);
    bound_finished(freed);
  }
  freed.clear();
  prune_finished();
  push_log(entry);
}

void ExecSession::bound_finished(std::vector<std::shared_ptr<OutputCache>>& freed) {
  while (finished_.size() > kFinishedKept) forget_oldest(freed);
  // Past the bytes the oldest output goes first: a result without its output still tells what
  // became of the request, and the query says that output was lost. Then the oldest results;
  // the newest request always stays whole.
  while (kept_bytes_ > kFinishedBytes && finished_.size() > 1) {
    if (!drop_oldest_output(freed)) forget_oldest(freed);
  }
}

bool ExecSession::drop_oldest_output(std::vector<std::shared_ptr<OutputCache>>& freed) {
  if (finished_outputs_.empty() || finished_outputs_.front() == finished_.back()) return false;
  auto& done = std::get<Done>(slots_.find(finished_outputs_.front())->second);
  finished_outputs_.pop_front();
  kept_bytes_ -= done.output_bytes;
  done.output_bytes = 0;
  done.output_lost = true;
  freed.push_back(std::move(done.output));
  return true;
}

void ExecSession::forget_oldest(std::vector<std::shared_ptr<OutputCache>>& freed) {
  auto it = slots_.find(finished_.front());
  if (it != slots_.end()) {
    if (auto* done = std::get_if<Done>(&it->second)) {
      kept_bytes_ -= done->frame.size() + done->output_bytes;
      if (done->output) {
        // Both queues are in the order of finishing: the oldest finished id that keeps output
        // heads the other.
        finished_outputs_.pop_front();
        freed.push_back(std::move(done->output));
      }
      slots_.erase(it);
    }
  }
  finished_.pop_front();
}

void ExecSession::prune_finished() {
  const std::int64_t retain = resume().retain.count();
  const std::int64_t now = clock_->mono_ms();
  std::vector<std::shared_ptr<OutputCache>> freed;
  std::lock_guard lock(requests_m_);
  while (!finished_.empty()) {
    auto it = slots_.find(finished_.front());
    if (it != slots_.end()) {
      if (auto* done = std::get_if<Done>(&it->second); done && now - done->stored_mono_ms < retain) break;
    }
    forget_oldest(freed);
  }
}

std::size_t ExecSession::on_query(const json::Value& frame) {
  prune_finished();
  std::vector<std::string> ids;
  if (const json::Value* list = frame.find("request_ids"); list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (ids.size() == kQueryIds) break;
      if (v.is_string()) ids.push_back(v.as_string());
    }
  }
  const json::Value* last_seqs = frame.find("last_seqs");
  for (const auto& id : ids) {
    std::optional<std::uint64_t> last_seq;
    if (const json::Value* v = last_seqs ? last_seqs->find(id) : nullptr; v && v->is_u64()) last_seq = v->as_u64();

    enum { Absent, IsRunning, IsDone } kind = Absent;
    std::string stored;
    std::shared_ptr<OutputCache> output;
    bool dropped = false;
    {
      std::lock_guard lock(requests_m_);
      auto it = slots_.find(id);
      if (it != slots_.end()) {
        if (auto* done = std::get_if<Done>(&it->second)) {
          kind = IsDone;
          stored = done->frame;
          output = done->output;
          dropped = done->output_lost;
        } else {
          kind = IsRunning;
          output = std::get<Running>(it->second).output;
        }
      }
    }
    if (kind == Absent) {
      send(state_frame(id, "unknown", false));
      continue;
    }
    // A finished request replays the output the runner missed as a running one does, then its
    // result; output that is gone is named, so the result is never taken for all of it.
    std::vector<std::string> frames;
    if (output) {
      std::lock_guard lock(outputs_m_);
      frames = output->frames_after(last_seq);
      dropped = dropped || output->dropped();
    }
    send(state_frame(id, kind == IsDone ? "done" : "running", dropped));
    for (auto& f : frames) send(std::move(f));
    if (kind == IsDone) send(std::move(stored));
  }
  return ids.size();
}

}  // namespace local_exec
