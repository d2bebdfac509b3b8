// One running Claude Code program of a cloud session: its command line, its input writer, its
// three tasks (output reader, error-output reader, exit watcher), run events, approvals and stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness/claude_code_config.h"
#include "json/value.h"
#include "rt/cancel.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "rt/watch.h"
#include "zv_redact/redactor.h"

namespace proc {
class WritePipe;
class ReadPipe;
class Child;
class Owner;
}  // namespace proc
namespace local_runs {
struct AnswerApprovalArgs;
}

namespace claude_code {

class ClaudeCodeHarness;
class SinkSlot;

struct Phase {
  bool turn_running = false;  // the agent works on a turn
  bool alive = true;          // the process has not been seen to end
  bool closed = false;        // the exit watcher is gone: the phase never changes again
  friend bool operator==(const Phase&, const Phase&) = default;
};

// Why the process is being ended; set once, never changed.
enum class StopIntent : std::uint8_t { None = 0, Quiet = 1, Interrupted = 2 };

// An unanswered "can_use_tool" request of the agent.
struct Pending {
  std::string request_id;
  std::string tool_name;
  std::optional<json::Array> questions;  // an "AskUserQuestion" list, asked one at a time
  json::Object answers;                  // question text → answer, in the order first given
  std::size_t index = 0;
  json::Value input;
  std::optional<json::Value> permission_suggestions;
};

struct ToolCall {
  std::string name;
  std::optional<std::string> path;
};

struct ProcState {
  std::string resume_ref;  // the agent's current session id
  // The run's own conversation, the one a handoff packs: the reference it was resumed with, or
  // for a new run the first session id its agent reported. A later id never changes it.
  std::string own_ref;
  bool own_ref_settled = false;
  // Why the helper ended the process itself, reported instead of an unexpected exit.
  std::optional<std::string> ended_for;
  std::vector<std::string> queued;  // delivered user messages not yet answered, oldest first
  std::optional<std::string> agent_error;
  std::optional<std::string> fail_reason;
  std::map<std::string, Pending> pending;
  std::map<std::string, ToolCall> tools;
  std::map<std::string, std::uint64_t> text_counters;
  std::uint64_t turn = 0;
  std::uint64_t message_counter = 0;
  bool turn_running = false;
  bool stopped = false;
  bool fatal_reported = false;
  StopIntent stop_intent = StopIntent::None;
};

using Text = std::expected<void, std::string>;

// One line for the agent's input and whether it was written whole.
struct InputLine {
  std::string text;
  std::shared_ptr<rt::OnceCell<bool>> written;
};

class Proc : public std::enable_shared_from_this<Proc> {
 public:
  // The session's live process, or a new one; the failure is a text for the user.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Proc>, std::string>> spawn(
      std::shared_ptr<ClaudeCodeHarness> harness, std::string session_id, std::optional<std::string> resume_ref,
      std::optional<std::string> model);

  Proc(std::filesystem::path cwd, std::optional<std::uint32_t> pgid, std::shared_ptr<SinkSlot> slot,
       std::unique_ptr<proc::WritePipe> stdin_pipe, std::string resume_ref, std::optional<std::string> model,
       std::chrono::milliseconds write_limit = kInputWriteLimit);
  ~Proc();

  const std::filesystem::path& cwd() const { return cwd_; }
  std::optional<std::uint32_t> pgid() const { return pgid_; }
  rt::Watch<Phase>& phase() { return phase_; }
  std::string resume_ref();
  std::string own_ref();
  // Runs `f` on the bookkeeping under its lock.
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(state_m_);
    return f(state_);
  }

  // One compact JSON line on the agent's input; "The Claude Code process has ended" when the
  // input is closed, or closes because the line could not be written within the write limit.
  boost::asio::awaitable<Text> send_line(json::Value value);
  // The agent sees the end of its input; a write under way is abandoned, later ones fail.
  void close_input() { input_closed_.cancel(); }
  // One line of the agent's output.
  boost::asio::awaitable<void> on_line(std::string line);
  // Masked, then to the session's sink or its buffer.
  void emit(std::string kind, json::Value payload);
  void on_exit(bool exited_normally, int code);
  // The answer to a pending approval or question of this process; false when it holds none.
  struct Answered {
    bool found = false;
    std::expected<void, std::string> result;
  };
  boost::asio::awaitable<Answered> answer(local_runs::AnswerApprovalArgs args);

  // Interrupt when a turn runs, close the input, then SIGTERM and SIGKILL to the group.
  static boost::asio::awaitable<void> stop(std::shared_ptr<Proc> proc, StopIntent intent,
                                           std::chrono::milliseconds first_grace,
                                           std::chrono::milliseconds second_grace);
  // The group signal, sent only while the leader is not reaped (its id cannot be reused yet).
  void signal_group(bool force);

 private:
  void on_assistant(const json::Value& line);
  void on_user(const json::Value& line);
  void on_init(const json::Value& line);
  void on_result(const json::Value& line);
  void on_control_request(const json::Value& line);
  boost::asio::awaitable<void> on_api_retry(const json::Value& line);
  boost::asio::awaitable<void> read_output(std::unique_ptr<proc::ReadPipe> pipe);
  boost::asio::awaitable<void> read_stderr(std::unique_ptr<proc::ReadPipe> pipe);
  boost::asio::awaitable<void> watch_exit(std::unique_ptr<proc::Child> child);
  void start_tasks(std::unique_ptr<proc::Child> child, std::unique_ptr<proc::ReadPipe> out,
                   std::unique_ptr<proc::ReadPipe> err);

  std::filesystem::path cwd_;
  zv_redact::Redactor redactor_;
  std::optional<std::uint32_t> pgid_;
  std::shared_ptr<proc::Owner> owner_;  // under group_m_
  rt::Watch<Phase> phase_;
  std::shared_ptr<SinkSlot> slot_;
  // The input writer task owns the pipe once started, so nobody holds a lock across a write
  // that an agent which stopped reading may never finish.
  std::unique_ptr<proc::WritePipe> stdin_;
  rt::Sender<InputLine> input_;
  rt::Receiver<InputLine> input_rx_;
  rt::CancelToken input_closed_;
  std::chrono::milliseconds write_limit_;
  std::mutex state_m_;
  ProcState state_;
  std::mutex stderr_m_;
  std::string stderr_tail_;
  std::mutex model_m_;
  std::optional<std::string> model_;
  std::mutex group_m_;
  bool reaped_ = false;
  rt::Watch<bool> out_done_{false};
  rt::Watch<bool> err_done_{true};
};

// True when the process ended within the limit.
boost::asio::awaitable<bool> wait_with_timeout(std::shared_ptr<Proc> proc, std::chrono::milliseconds limit);
// Until no turn runs or the process ended; false when the phase can no longer change while a
// turn still shows as running.
boost::asio::awaitable<bool> wait_turn(std::shared_ptr<Proc> proc);
// The interrupt request: "req_" and 32 hexadecimal digits.
json::Value interrupt_line();

}  // namespace claude_code
