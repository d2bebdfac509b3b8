// The interface through which local runs and handoffs reach the agent of a session, whatever
// harness runs it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "harness/event_sink.h"
#include "harness/harness_error.h"
#include "harness/local_run_wire.h"
#include "harness/session_bundle.h"

namespace harness {

// What a handoff to the cloud packs: the conversation and where its transcript lies.
struct SessionExport {
  std::string harness = "claude_code";
  std::optional<std::string> harness_version;
  std::string resume_ref;
  std::filesystem::path cwd;
  std::filesystem::path session_dir;
};

template <class T>
using HarnessResult = std::expected<T, HarnessError>;

// Runs once the agent is up, just before a message is written to it: what must be durable before
// a hand-over is stored here, as close to it as can be. False: the message is not written, and
// the delivery succeeds without it. Empty: the message is written.
using BeforeHandOver = std::function<boost::asio::awaitable<bool>()>;

class LocalHarness {
 public:
  virtual ~LocalHarness() = default;

  // Events of the sink's session go to it from now on, the buffered ones first.
  virtual void bind(std::shared_ptr<local_runs::EventSink> sink) = 0;
  virtual boost::asio::awaitable<HarnessResult<void>> deliver_message(local_runs::ClientMessage message,
                                                                      BeforeHandOver before) = 0;
  virtual boost::asio::awaitable<HarnessResult<void>> resolve_approval(local_runs::AnswerApprovalArgs args) = 0;
  // Where the harness keeps the transcripts of sessions run in `cwd`; none for other harnesses.
  virtual std::optional<std::filesystem::path> session_dir(const std::string& harness,
                                                           const std::filesystem::path& cwd) = 0;
  virtual boost::asio::awaitable<HarnessResult<void>> import_and_resume(std::string session_id,
                                                                        handoff::SessionBundle bundle,
                                                                        std::filesystem::path cwd) = 0;
  virtual boost::asio::awaitable<HarnessResult<SessionExport>> finish_turn(std::string session_id) = 0;
  virtual boost::asio::awaitable<void> stop(std::string session_id) = 0;
};

}  // namespace harness
