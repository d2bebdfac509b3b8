// The records of requests that cloud sessions ran here: one session's recorder, the bounded
// helper-wide queue with this computer's exec status, and the reporter that posts them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/batch_queue.h"
#include "local_exec/records/exec_record.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/watch.h"

namespace local_exec {

// A finished request as its session keeps it.
struct RequestState {
  std::string request_id;
  std::string op;
  std::string summary;
  std::string status;  // "ok", "running", "timed_out", "cancelled", "interrupted" or a failure word
  std::optional<std::string> error_code;
  std::optional<std::int64_t> exit_code;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> duration_ms;
};

using StatusSource = std::function<ExecStatus()>;
// Masks secrets in the texts a record carries before they leave this computer.
using TextMasker = std::function<std::string(std::string_view)>;
// The one-line summary of a request from its op and args.
using Summarizer = std::function<std::string(std::string_view op, const json::Value& args)>;
// Posts one report body; nothing on success, the failure's text otherwise.
using RecordPoster = std::function<boost::asio::awaitable<std::optional<std::string>>(json::Value)>;

class SessionRecorder;

class ExecRecords : public std::enable_shared_from_this<ExecRecords> {
 public:
  static constexpr std::size_t kMaxQueued = 1000;
  static constexpr std::size_t kBatch = 100;

  // Without a masker texts are masked by the built-in credential patterns; without a
  // summarizer a refused request is summed up by its op.
  static std::shared_ptr<ExecRecords> create(std::shared_ptr<rt::Clock> clock = rt::system_clock(),
                                             TextMasker mask = {}, Summarizer summarize = {});

  void set_status(StatusSource source);
  void push(ExecRecord record);
  std::vector<ExecRecord> take_batch();
  std::size_t len() const;
  void requeue(std::vector<ExecRecord> batch);
  // Drops every queued record.
  void clear();

  // Role "dispatch" only when the roles hold "dispatch" and not "exec".
  std::shared_ptr<SessionRecorder> session(std::string session_id, const std::vector<std::string>& roles);

  // The reporter task: a report at once when 100 records wait, else every `period`; failures
  // retry on the jittered back-off, never later than the period. Ends with the token.
  static boost::asio::awaitable<void> run(std::chrono::milliseconds period, std::shared_ptr<ExecRecords> records,
                                          RecordPoster poster, rt::CancelToken cancel,
                                          std::function<double()> rand01 = {});

  // Once the jobs whose "running" record went out have ended (their final records queued),
  // every queued record is posted by the reporter; both waits within `limit` together. For the
  // helper's end, so that nothing queued is lost with it.
  boost::asio::awaitable<void> flush(std::chrono::milliseconds limit);
  // A "running" record now waits for its job's end, or no longer does.
  void job_started() { ++running_jobs_; }
  void job_ended() { --running_jobs_; }

  rt::Clock& clock() const { return *clock_; }
  std::string mask(std::string_view text) const;
  std::string summarize(std::string_view op, const json::Value& args) const;

 private:
  ExecRecords(std::shared_ptr<rt::Clock> clock, TextMasker mask, Summarizer summarize);

  std::shared_ptr<rt::Clock> clock_;
  TextMasker mask_;
  Summarizer summarize_;
  mutable std::mutex status_m_;
  StatusSource status_;
  BatchQueue<ExecRecord> queue_{kMaxQueued, kBatch};
  std::mutex last_m_;
  std::optional<ExecStatus> last_status_;
  rt::Watch<int> wake_;
  std::atomic<int> running_jobs_{0};
  std::atomic<bool> reporting_{false};
  rt::Watch<std::uint64_t> cycles_{0};  // report cycles completed
};

class SessionRecorder : public std::enable_shared_from_this<SessionRecorder> {
 public:
  SessionRecorder(std::string session_id, std::shared_ptr<ExecRecords> records, std::string role);

  // A request that ran, after its result went out.
  void finished(const RequestState& state, const std::optional<std::string>& cwd,
                const std::optional<std::string>& background_id);
  // A request frame the operation gate refused before it ran.
  void rejected(const json::Value& frame);
  // The hook the session's executor calls once per background job that exits; it holds the
  // recorder weakly.
  std::function<void(const std::string& background_id, std::optional<std::int64_t> exit_code)> bg_exit_hook();

  const std::string& role() const { return role_; }

 private:
  struct Bg {
    std::optional<ExecRecord> pending;  // the "running" record waiting for the job's exit
    std::optional<std::int64_t> early_exit;  // set with `exited` when the job ended first
    bool exited = false;
  };
  void on_bg_exit(const std::string& id, std::optional<std::int64_t> code);

  std::string session_id_;
  std::shared_ptr<ExecRecords> records_;
  std::string role_;
  std::mutex m_;
  std::map<std::string, Bg> bg_;

 public:
  ~SessionRecorder();
};

}  // namespace local_exec

namespace exec_records {

bool recorded_op(std::string_view op);
// Each given secret value (8 characters or more) becomes the mask mark, then the built-in
// credential patterns apply; with no secrets only the patterns do.
std::string redact_output(std::string_view text, const std::vector<std::string>& secrets);
local_exec::ExecResult result_of(const local_exec::RequestState& state);
// The record's end once its background job exited: "cancelled" without an exit code.
void finish_with_exit(local_exec::ExecRecord& record, std::optional<std::int64_t> code, std::int64_t now_ms);
// {"records": [...]} and "status" when given.
json::Value report_body(const std::vector<local_exec::ExecRecord>& batch,
                        const std::optional<local_exec::ExecStatus>& status);

}  // namespace exec_records
