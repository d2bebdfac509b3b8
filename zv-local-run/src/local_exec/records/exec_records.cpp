// Exec records: built from finished or refused requests, queued (at most 1,000) and reported in
// batches of 100 together with this computer's exec status.

#include "local_exec/records/exec_records.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "device_mux/mux_options.h"
#include "json/members.h"
#include "logging/log.h"
#include "rt/backoff.h"
#include "rt/random_id.h"
#include "rt/select.h"
#include "time/rfc3339.h"
#include "unicode/text.h"
#include "zv_redact/redactor.h"

namespace local_exec {

namespace asio = boost::asio;

namespace {

constexpr const char* kLog = "local_exec";

// Two missing statuses are equal, and a missing one differs from a present one, so the first
// status a source delivers counts as a change even when both of its numbers are 0.
bool same_status(const std::optional<ExecStatus>& a, const std::optional<ExecStatus>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->exec_channels == b->exec_channels && a->background_processes == b->background_processes);
}

}  // namespace

ExecRecords::ExecRecords(std::shared_ptr<rt::Clock> clock, TextMasker mask, Summarizer summarize)
    : clock_(std::move(clock)), mask_(std::move(mask)), summarize_(std::move(summarize)) {}

// Uses new because the constructor is private, out of reach of make_shared. The object must be
// owned by a shared_ptr, since session() calls shared_from_this().
std::shared_ptr<ExecRecords> ExecRecords::create(std::shared_ptr<rt::Clock> clock, TextMasker mask,
                                                 Summarizer summarize) {
  return std::shared_ptr<ExecRecords>(new ExecRecords(std::move(clock), std::move(mask), std::move(summarize)));
}

void ExecRecords::set_status(StatusSource source) {
  std::lock_guard lock(status_m_);
  status_ = std::move(source);
}

// Below kBatch the record just waits for the reporter's next period; from kBatch on, each push
// also bumps wake_, which ends the reporter's wait early.
void ExecRecords::push(ExecRecord record) {
  if (queue_.push(std::move(record)) >= kBatch) wake_.modify([](int& n) { ++n; });
}

std::vector<ExecRecord> ExecRecords::take_batch() { return queue_.take_batch(); }
std::size_t ExecRecords::len() const { return queue_.len(); }
void ExecRecords::requeue(std::vector<ExecRecord> batch) { queue_.requeue(std::move(batch)); }
void ExecRecords::clear() { queue_.clear(); }

std::string ExecRecords::mask(std::string_view text) const {
  return mask_ ? mask_(text) : exec_records::redact_output(text, {});
}

std::string ExecRecords::summarize(std::string_view op, const json::Value& args) const {
  return summarize_ ? summarize_(op, args) : std::string(op);
}

// Exact matches only: {"dispatch"} gives "dispatch", while {"dispatch", "exec"}, an empty list or
// unknown roles give "exec".
std::shared_ptr<SessionRecorder> ExecRecords::session(std::string session_id, const std::vector<std::string>& roles) {
  bool dispatch = false, exec = false;
  for (const auto& r : roles) {
    dispatch = dispatch || r == "dispatch";
    exec = exec || r == "exec";
  }
  return std::make_shared<SessionRecorder>(std::move(session_id), shared_from_this(),
                                           dispatch && !exec ? "dispatch" : "exec");
}

// Each turn of the outer loop waits for a wake-up, the delay or the token, then runs one report
// cycle. The inner loop posts batches until the queue is drained or a post fails, and the outcome
// sets the next delay.
asio::awaitable<void> ExecRecords::run(std::chrono::milliseconds period, std::shared_ptr<ExecRecords> records,
                                       RecordPoster poster, rt::CancelToken cancel, std::function<double()> rand01) {
  using namespace asio::experimental::awaitable_operators;
  if (!rand01) rand01 = random_id::rand01;
  std::uint32_t fails = 0;
  std::chrono::milliseconds delay = period;
  // A wake-up given before the first wait (a backlog queued before the reporter started) is
  // kept for it, like any wake-up given while nobody waits.
  std::uint64_t seen = 0;
  for (;;) {
    auto wake = records->wake_.changed(seen);
    auto sleep = records->clock_->sleep(delay);
    auto first = std::move(wake) || std::move(sleep);
    auto waited = rt::until_cancelled(cancel, std::move(first));
    if (!co_await std::move(waited)) co_return;
    // Taken before the queue is drained: this cycle covers the wake-ups up to here, and a later
    // one has a newer version and so ends the next wait at once.
    seen = records->wake_.get().second;
    records->reporting_.store(true);
    // The destructor ends the cycle on every way out of this turn, including co_return and an
    // exception. Without the bump of cycles_, flush() would wait until its limit.
    struct Cycle {
      ExecRecords& r;
      ~Cycle() {
        r.reporting_.store(false);
        r.cycles_.modify([](std::uint64_t& n) { ++n; });
      }
    } cycle{*records};

    std::optional<std::string> failure;
    for (;;) {
      std::optional<ExecStatus> current;
      {
        StatusSource source;
        {
          std::lock_guard lock(records->status_m_);
          // The source is copied under the lock and called after it is released, so a slow source,
          // or one that calls set_status(), does not block on status_m_.
          source = records->status_;
        }
        if (source) current = source();
      }
      bool changed;
      {
        std::lock_guard lock(records->last_m_);
        changed = !same_status(current, records->last_status_);
      }
      std::vector<ExecRecord> batch = records->take_batch();
      // A changed status is posted even with no records; with neither, the cycle ends without a
      // post.
      if (batch.empty() && !changed) break;
      auto race = rt::until_cancelled(cancel, poster(exec_records::report_body(batch, current)));
      auto posted = co_await std::move(race);
      if (!posted) co_return;
      // The outer optional says the post was not cancelled; the inner one holds the failure's
      // text, so a value here means the batch goes back to the queue.
      if (*posted) {
        records->requeue(std::move(batch));
        failure = std::move(*posted);
        break;
      }
      {
        // Remembered only after a successful post, so a status whose post failed still counts as
        // changed and is sent again.
        std::lock_guard lock(records->last_m_);
        records->last_status_ = current;
      }
      // A short batch means the queue was drained. With 250 records waiting, the posts carry 100,
      // 100 and 50, and the last one ends the cycle.
      if (batch.size() < kBatch) break;
    }

    if (!failure) {
      fails = 0;
      delay = period;
    } else {
      // Stops at the maximum, because wrapping to 0 would make fails - 1 below wrap too.
      if (fails < UINT32_MAX) ++fails;
      logging::info(kLog, "ReportExecRecords failed, will retry",
                    {{"fails", fails}, {"queued", records->len()}, {"error", *failure}});
      delay = std::min(period, rt::backoff_jittered(fails - 1, 1.0, rand01()));
    }
  }
}

SessionRecorder::SessionRecorder(std::string session_id, std::shared_ptr<ExecRecords> records, std::string role)
    : session_id_(std::move(session_id)), records_(std::move(records)), role_(std::move(role)) {}

// Builds the record of one request. A foreground request is queued once; a background job is
// queued as "running" and again at its exit, or only once if the exit was seen first. Both records
// of a job share one record_id, since the second is a copy of the first.
void SessionRecorder::finished(const RequestState& state, const std::optional<std::string>& cwd,
                               const std::optional<std::string>& background_id) {
  if (!exec_records::recorded_op(state.op)) return;
  ExecRecord r;
  r.record_id = device_mux::helper_instance_id() + "." + state.request_id;
  r.session_id = session_id_;
  r.request_id = state.request_id;
  r.op = state.op;
  r.channel_role = role_;
  // Masked before it is cut: a cut through the middle of a secret could leave a piece that the
  // masker no longer recognises.
  r.summary = std::string(unicode::utf8_prefix(records_->mask(unicode::utf8_lossy(state.summary)), 500));
  if (state.op == "exec" && cwd) r.cwd = std::string(unicode::utf8_prefix(records_->mask(unicode::utf8_lossy(*cwd)), 4096));
  r.result = exec_records::result_of(state);
  if (state.op == "exec" && state.exit_code && state.status != "running") r.exit_code = state.exit_code;
  r.started_at = timefmt::rfc3339_millis(state.started_ms);
  if (state.duration_ms) r.ended_at = timefmt::rfc3339_millis(state.started_ms + *state.duration_ms);

  if (!background_id) {
    records_->push(std::move(r));
    return;
  }
  r.background = true;
  // The lookup and the insert happen under one hold of m_, so on_bg_exit runs wholly before or
  // after them: either its early exit is found here, or it finds the pending record.
  std::unique_lock lock(m_);
  auto it = bg_.find(*background_id);
  if (it != bg_.end() && it->second.exited) {
    std::optional<std::int64_t> code = it->second.early_exit;
    bg_.erase(it);
    lock.unlock();
    exec_records::finish_with_exit(r, code, records_->clock().now_ms());
    records_->push(std::move(r));
    return;
  }
  // The state describes the launch, not the job, so any exit code and end time taken from it are
  // cleared until the job really exits.
  r.result = ExecResult::Running;
  r.exit_code.reset();
  r.ended_at.reset();
  auto& slot = bg_[*background_id];
  // Counted only when no record was pending under this id, because on_bg_exit and the destructor
  // count down once per pending entry.
  if (!slot.pending) records_->job_started();
  slot = Bg{r, std::nullopt, false};
  lock.unlock();
  records_->push(std::move(r));
}

// If the "running" record is already pending, it is completed and queued. Otherwise the exit came
// first, and its code is kept for finished() to pick up.
void SessionRecorder::on_bg_exit(const std::string& id, std::optional<std::int64_t> code) {
  std::unique_lock lock(m_);
  auto it = bg_.find(id);
  if (it != bg_.end() && it->second.pending) {
    ExecRecord r = std::move(*it->second.pending);
    bg_.erase(it);
    lock.unlock();
    exec_records::finish_with_exit(r, code, records_->clock().now_ms());
    // Queued before the count goes down, because flush() takes a count of 0 to mean that the final
    // records are in the queue.
    records_->push(std::move(r));
    records_->job_ended();
    return;
  }
  bg_[id] = Bg{std::nullopt, code, true};
}

// Jobs still pending can no longer report through this recorder, as its hook holds it weakly;
// without this, flush() would wait for them until its deadline.
SessionRecorder::~SessionRecorder() {
  for (const auto& [id, bg] : bg_) {
    if (bg.pending) records_->job_ended();
  }
}

// Polls the job count every 20 ms, then waits for enough report cycles to complete. Both parts
// share one deadline, and running out of time ends the wait without an error.
asio::awaitable<void> ExecRecords::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running_jobs_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    auto tick = timer.async_wait(asio::use_awaitable);
    co_await std::move(tick);
  }
  // A cycle under way may have taken its batch before the last records came: then the one
  // after it, which the wake-up starts, posts them.
  const std::uint64_t target = cycles_.value() + (reporting_.load() ? 2 : 1);
  wake_.modify([](int& v) { ++v; });
  auto until_posted = [](ExecRecords& r, std::uint64_t target) -> asio::awaitable<void> {
    // The count and its version are read together, so a cycle that completes before the wait below
    // begins still wakes it.
    auto [done, version] = r.cycles_.get();
    while (done < target) {
      auto next = r.cycles_.changed(version);
      auto got = co_await std::move(next);
      done = got.first;
      version = got.second;
    }
  };
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // If the jobs used up the whole limit, the time left is negative and is raised to 0.
  auto bounded = rt::with_timeout(std::max(left, std::chrono::milliseconds(0)), until_posted(*this, target));
  co_await std::move(bounded);
}

std::function<void(const std::string&, std::optional<std::int64_t>)> SessionRecorder::bg_exit_hook() {
  std::weak_ptr<SessionRecorder> weak = shared_from_this();
  return [weak](const std::string& id, std::optional<std::int64_t> code) {
    if (auto self = weak.lock()) self->on_bg_exit(id, code);
  };
}

// Makes up a finished state, so a refused request takes the same path as one that ran: "failed"
// with "denied" becomes the result Denied, and a duration of 0 makes the end equal the start.
// Arguments that are missing or not an object are summed up as an empty object.
void SessionRecorder::rejected(const json::Value& frame) {
  RequestState state;
  state.op = json::string_or(frame, "op");
  state.request_id = json::string_or(frame, "request_id");
  const json::Value* args = frame.find("args");
  state.summary = records_->summarize(state.op, args && args->is_object() ? *args : json::Value(json::Object{}));
  state.status = "failed";
  state.error_code = "denied";
  state.started_ms = records_->clock().now_ms();
  state.duration_ms = 0;
  finished(state, std::nullopt, std::nullopt);
}

}  // namespace local_exec

namespace exec_records {

// finished() drops requests whose op is not listed here, so a new op stays unrecorded until it is
// added.
bool recorded_op(std::string_view op) {
  static constexpr std::array<std::string_view, 7> kOps{"exec", "read", "write", "edit", "glob", "grep", "kill_shell"};
  for (auto o : kOps) {
    if (o == op) return true;
  }
  return false;
}

std::string redact_output(std::string_view text, const std::vector<std::string>& secrets) {
  return zv_redact::Redactor(secrets).redact_str(text);
}

// The status decides first, and the error code is read only for the remaining words. A nonzero
// exit code matters for "exec" alone: "ok" with exit code 2 gives Failed there, but Ok for "grep".
local_exec::ExecResult result_of(const local_exec::RequestState& s) {
  using local_exec::ExecResult;
  if (s.status == "ok") return s.op == "exec" && s.exit_code && *s.exit_code != 0 ? ExecResult::Failed : ExecResult::Ok;
  if (s.status == "running") return ExecResult::Running;
  if (s.status == "timed_out") return ExecResult::Timeout;
  if (s.status == "cancelled") return ExecResult::Cancelled;
  if (s.status == "interrupted") return ExecResult::Interrupted;
  if (s.error_code && (*s.error_code == "path_denied" || *s.error_code == "denied")) return ExecResult::Denied;
  return ExecResult::Failed;
}

void finish_with_exit(local_exec::ExecRecord& r, std::optional<std::int64_t> code, std::int64_t now_ms) {
  using local_exec::ExecResult;
  r.result = !code ? ExecResult::Cancelled : *code == 0 ? ExecResult::Ok : ExecResult::Failed;
  r.exit_code = code;
  r.ended_at = timefmt::rfc3339_millis(now_ms);
}

// "records" is present even for an empty batch, as when only the status changed.
json::Value report_body(const std::vector<local_exec::ExecRecord>& batch,
                        const std::optional<local_exec::ExecStatus>& status) {
  json::Array records;
  records.reserve(batch.size());
  for (const auto& r : batch) records.push_back(r.serialize());
  json::Object body;
  body.push_back("records", std::move(records));
  if (status) body.push_back("status", status->serialize());
  return body;
}

}  // namespace exec_records
