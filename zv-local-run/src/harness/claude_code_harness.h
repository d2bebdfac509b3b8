// The Claude Code adapter: the executable detection found, one process per cloud session, each
// session's event slot, and the conversation each session resumes, kept in the store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/claude_code_config.h"
#include "harness/claude_code_proc.h"
#include "harness/local_harness.h"
#include "harness/running_session.h"
#include "harness/sink_slot.h"
#include "harness/workdirs.h"
#include "rt/mutex.h"

namespace store {
class SharedStore;
}

namespace claude_code {

struct Exe {
  std::filesystem::path path;
  std::optional<std::string> version;
};

// A session's last conversation and the folder it ran in.
struct ResumeRecord {
  std::string resume_ref;
  std::filesystem::path cwd;
  friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

class ClaudeCodeHarness : public harness::LocalHarness, public std::enable_shared_from_this<ClaudeCodeHarness> {
 public:
  static std::shared_ptr<ClaudeCodeHarness> create(ClaudeCodeConfig config,
                                                   std::shared_ptr<workdirs::Workdirs> workdirs);

  const ClaudeCodeConfig& config() const { return config_; }
  const std::shared_ptr<workdirs::Workdirs>& workdirs() const { return workdirs_; }

  void set_store(std::shared_ptr<store::SharedStore> store);
  void set_exe(std::optional<Exe> exe);
  std::optional<Exe> exe() const;
  std::optional<std::string> exe_version() const;

  std::shared_ptr<SinkSlot> slot_for(const std::string& session_id);
  void bind_sink(std::shared_ptr<local_runs::EventSink> sink);

  // The memory copy, else the store's record when its reference is usable.
  std::optional<ResumeRecord> recall(const std::string& session_id);
  // Stored (a failed write is logged) and kept in memory.
  // A synced write of the store: the run's coroutines call it on the blocking pool.
  void remember(const std::string& session_id, std::string resume_ref, const std::filesystem::path& cwd);

  // The process table; held only to look up or change it.
  boost::asio::awaitable<rt::Mutex::Guard> lock_procs() { return procs_lock_.lock(); }
  // Under lock_procs().
  std::map<std::string, std::shared_ptr<Proc>>& procs() { return procs_; }
  // The session's process when it is alive.
  boost::asio::awaitable<std::shared_ptr<Proc>> live_proc(std::string session_id);
  // Every session with a live process, and whether a turn runs.
  boost::asio::awaitable<std::vector<harness::RunningSession>> running();

  // LocalHarness.
  void bind(std::shared_ptr<local_runs::EventSink> sink) override;
  boost::asio::awaitable<harness::HarnessResult<void>> deliver_message(local_runs::ClientMessage message,
                                                                       harness::BeforeHandOver before) override;
  boost::asio::awaitable<harness::HarnessResult<void>> resolve_approval(local_runs::AnswerApprovalArgs args) override;
  std::optional<std::filesystem::path> session_dir(const std::string& harness,
                                                   const std::filesystem::path& cwd) override;
  boost::asio::awaitable<harness::HarnessResult<void>> import_and_resume(std::string session_id,
                                                                         handoff::SessionBundle bundle,
                                                                         std::filesystem::path cwd) override;
  boost::asio::awaitable<harness::HarnessResult<harness::SessionExport>> finish_turn(std::string session_id) override;
  boost::asio::awaitable<void> stop(std::string session_id) override;

  // Until each process in turn has no running turn (or has ended).
  static boost::asio::awaitable<void> wait_turns(std::vector<std::shared_ptr<Proc>> procs);
  // Stops every process, one after the other; with after_turn, running turns may first end (at
  // most 600 s).
  boost::asio::awaitable<void> stop_all(bool after_turn);

 private:
  boost::asio::awaitable<std::vector<std::shared_ptr<Proc>>> all_procs();
  ClaudeCodeHarness(ClaudeCodeConfig config, std::shared_ptr<workdirs::Workdirs> workdirs);

  ClaudeCodeConfig config_;
  std::shared_ptr<workdirs::Workdirs> workdirs_;
  mutable std::mutex exe_m_;
  std::optional<Exe> exe_;
  std::mutex slots_m_;
  std::map<std::string, std::shared_ptr<SinkSlot>> slots_;
  rt::Mutex procs_lock_;
  std::map<std::string, std::shared_ptr<Proc>> procs_;
  std::mutex last_m_;
  std::map<std::string, ResumeRecord> last_;
  std::mutex store_m_;
  std::shared_ptr<store::SharedStore> store_;
};

}  // namespace claude_code
