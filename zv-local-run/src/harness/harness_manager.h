// The one way to the local harnesses: full and cached detection, the stored default kind, the
// check of a local run's harness, and the LocalHarness that local runs and handoffs use, which
// forwards to Claude Code after making sure the session's harness can run here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/claude_code_harness.h"
#include "harness/detect.h"
#include "harness/local_harness.h"
#include "harness/prepare_error.h"
#include "store/store_error.h"

namespace store {
class SharedStore;
}

namespace harness {

class HarnessManager : public LocalHarness {
 public:
  static std::shared_ptr<HarnessManager> create(std::shared_ptr<store::SharedStore> store,
                                                std::shared_ptr<claude_code::ClaudeCodeHarness> claude,
                                                DetectOptions options);

  // Probes all six kinds, keeps the list and hands Claude Code's executable to the adapter.
  boost::asio::awaitable<std::vector<Detected>> detect();
  // The kept list, or a full detection when there is none yet.
  boost::asio::awaitable<std::vector<Detected>> detected();

  // "harness_default"; anything unreadable or unknown is none.
  std::optional<HarnessKind> get_default();
  std::expected<void, store::StoreError> set_default(HarnessKind kind);

  // The kind and its version when it can run a local run, else why not.
  static std::expected<std::pair<HarnessKind, std::optional<std::string>>, PrepareError> check_target(
      const std::vector<Detected>& list, HarnessKind kind);
  void record_choice(const std::string& session_id, HarnessKind kind);

  const std::shared_ptr<claude_code::ClaudeCodeHarness>& claude() const { return claude_; }

  // LocalHarness.
  void bind(std::shared_ptr<local_runs::EventSink> sink) override;
  boost::asio::awaitable<HarnessResult<void>> deliver_message(local_runs::ClientMessage message,
                                                              BeforeHandOver before) override;
  boost::asio::awaitable<HarnessResult<void>> resolve_approval(local_runs::AnswerApprovalArgs args) override;
  std::optional<std::filesystem::path> session_dir(const std::string& harness,
                                                   const std::filesystem::path& cwd) override;
  boost::asio::awaitable<HarnessResult<void>> import_and_resume(std::string session_id, handoff::SessionBundle bundle,
                                                                std::filesystem::path cwd) override;
  boost::asio::awaitable<HarnessResult<SessionExport>> finish_turn(std::string session_id) override;
  boost::asio::awaitable<void> stop(std::string session_id) override;

 private:
  HarnessManager(std::shared_ptr<store::SharedStore> store, std::shared_ptr<claude_code::ClaudeCodeHarness> claude,
                 DetectOptions options);

  DetectOptions options_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<claude_code::ClaudeCodeHarness> claude_;
  std::mutex cache_m_;
  std::optional<std::vector<Detected>> cache_;
  std::mutex chosen_m_;
  std::map<std::string, HarnessKind> chosen_;
};

}  // namespace harness
