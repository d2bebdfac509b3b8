// Confirmations asked of the cloud user over a session's exec channel, raced against the
// desktop route: the first answer wins, silence refuses after the time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.h"
#include "local_exec/answer_slot.h"
#include "local_exec/policy/confirm_ask.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace local_exec {

enum class ConfirmBy { Desktop, Cloud, Lost };

struct ConfirmOutcome {
  ConfirmBy by = ConfirmBy::Lost;
  bool allowed = false;
  // When the answer was given (the clock's monotonic reading): one given at or after the
  // question's deadline came too late and is not read.
  std::int64_t at_ms = 0;
};

// One per session: whether the current connection carries questions, and the questions waiting.
class RemoteConfirms {
 public:
  explicit RemoteConfirms(std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // After each welcome: the connection's frame queue is kept only when it negotiated questions.
  void attach(std::uint64_t attachment, rt::Sender<std::string> sender, bool negotiated);
  // That connection ended: its questions are refused as lost.
  void detach(std::uint64_t attachment);
  bool enabled() const;
  // A "confirm_answer" frame; unknown ids and frames without a string id are ignored.
  void on_answer(const json::Value& frame);

  // The body of remote_confirm::ask once a context is given.
  bool ask(const ConfirmCtx& ctx, const DesktopConfirm& desktop, const ConfirmAsk& ask,
           const std::filesystem::path& home);

 private:
  struct Pending {
    std::shared_ptr<AnswerSlot<ConfirmOutcome>> slot;
    std::uint64_t attachment = 0;
  };

  mutable std::mutex m_;
  std::map<std::string, Pending> pending_;
  std::uint64_t attachment_ = 0;
  std::optional<rt::Sender<std::string>> sender_;
  std::uint64_t next_ = 0;
  const std::chrono::milliseconds timeout_;
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace local_exec

namespace remote_confirm {

// The welcome's "remote_confirm" is the JSON boolean true.
bool negotiate(const json::Value& welcome);

// A request's "purpose": a string, trimmed, at most 120 characters; none when empty.
std::optional<std::string> agent_purpose(const json::Value* purpose);

// Decides one confirmation; blocks the calling thread. Without a context (or without a channel
// that carries questions) the desktop route decides alone; with neither it refuses at once.
bool ask(const std::optional<local_exec::ConfirmCtx>& ctx, const local_exec::DesktopConfirm& desktop,
         const local_exec::ConfirmAsk& ask, const std::filesystem::path& home);

}  // namespace remote_confirm
