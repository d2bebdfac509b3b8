// The Claude Code adapter's tables, event slots and resume records.

#include "harness/claude_code_harness.h"

#include "harness/claude_code_last.h"
#include "logging/log.h"
#include "store/store.h"
#include "unicode/text.h"

namespace claude_code {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::HarnessError;
using harness::HarnessResult;

namespace {
constexpr std::string_view kLog = "harness";
}  // namespace

std::shared_ptr<ClaudeCodeHarness> ClaudeCodeHarness::create(ClaudeCodeConfig config,
                                                             std::shared_ptr<workdirs::Workdirs> workdirs) {
  return std::shared_ptr<ClaudeCodeHarness>(new ClaudeCodeHarness(std::move(config), std::move(workdirs)));
}

ClaudeCodeHarness::ClaudeCodeHarness(ClaudeCodeConfig config, std::shared_ptr<workdirs::Workdirs> workdirs)
    : config_(std::move(config)), workdirs_(std::move(workdirs)) {}

void ClaudeCodeHarness::set_store(std::shared_ptr<store::SharedStore> store) {
  std::lock_guard lock(store_m_);
  store_ = std::move(store);
}

void ClaudeCodeHarness::set_exe(std::optional<Exe> exe) {
  std::lock_guard lock(exe_m_);
  exe_ = std::move(exe);
}

std::optional<Exe> ClaudeCodeHarness::exe() const {
  std::lock_guard lock(exe_m_);
  return exe_;
}

std::optional<std::string> ClaudeCodeHarness::exe_version() const {
  std::lock_guard lock(exe_m_);
  if (!exe_) return std::nullopt;
  return exe_->version;
}

std::shared_ptr<SinkSlot> ClaudeCodeHarness::slot_for(const std::string& session_id) {
  std::lock_guard lock(slots_m_);
  auto& slot = slots_[session_id];
  if (!slot) slot = std::make_shared<SinkSlot>();
  return slot;
}

void ClaudeCodeHarness::bind_sink(std::shared_ptr<local_runs::EventSink> sink) {
  slot_for(sink->session_id())->bind(std::move(sink));
}

std::optional<ResumeRecord> ClaudeCodeHarness::recall(const std::string& session_id) {
  {
    std::lock_guard lock(last_m_);
    if (auto it = last_.find(session_id); it != last_.end()) return it->second;
  }
  std::optional<harness::ClaudeCodeLast> stored;
  {
    std::lock_guard lock(store_m_);
    if (!store_) return std::nullopt;
    auto guard = store_->lock();
    auto read = guard->get<json::Value>(harness::claude_code_last_key(session_id));
    if (!read || !*read) return std::nullopt;
    auto parsed = harness::ClaudeCodeLast::from_text(json::to_string(**read));
    if (!parsed) return std::nullopt;
    stored = std::move(*parsed);
  }
  if (!stored->resumable()) return std::nullopt;
  ResumeRecord record{stored->resume_ref, fs::path(stored->workdir)};
  std::lock_guard lock(last_m_);
  last_[session_id] = record;
  return record;
}

void ClaudeCodeHarness::remember(const std::string& session_id, std::string resume_ref, const fs::path& cwd) {
  {
    std::lock_guard lock(store_m_);
    if (store_) {
      harness::ClaudeCodeLast record{resume_ref, unicode::utf8_lossy(cwd.string())};
      auto guard = store_->lock();
      auto value = json::parse(record.to_text());
      auto written = guard->put(harness::claude_code_last_key(session_id), *value);
      if (!written) logging::warn(kLog, "session record not saved: " + written.error().display());
    }
  }
  std::lock_guard lock(last_m_);
  last_[session_id] = ResumeRecord{std::move(resume_ref), cwd};
}

asio::awaitable<std::shared_ptr<Proc>> ClaudeCodeHarness::live_proc(std::string session_id) {
  auto locking = procs_lock_.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  auto it = procs_.find(session_id);
  if (it == procs_.end() || !it->second->phase().value().alive) co_return nullptr;
  co_return it->second;
}

asio::awaitable<std::vector<harness::RunningSession>> ClaudeCodeHarness::running() {
  auto locking = procs_lock_.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  std::vector<harness::RunningSession> out;
  for (auto& [id, proc] : procs_) {
    Phase phase = proc->phase().value();
    if (phase.alive) out.push_back({id, phase.turn_running});
  }
  co_return out;
}

void ClaudeCodeHarness::bind(std::shared_ptr<local_runs::EventSink> sink) { bind_sink(std::move(sink)); }

// Sessions are not started by this adapter yet: without an executable the user is told to
// install Claude Code; with one, the start is refused plainly rather than pretended.
asio::awaitable<HarnessResult<void>> ClaudeCodeHarness::deliver_message(local_runs::ClientMessage) {
  if (!exe()) {
    co_return std::unexpected(
        HarnessError::failed("Claude Code was not found. Install it following the official instructions first"));
  }
  co_return std::unexpected(HarnessError::failed("Claude Code sessions cannot be started on this computer"));
}

asio::awaitable<HarnessResult<void>> ClaudeCodeHarness::resolve_approval(local_runs::AnswerApprovalArgs) {
  co_return std::unexpected(HarnessError::failed("no pending approval"));
}

std::optional<fs::path> ClaudeCodeHarness::session_dir(const std::string& harness, const fs::path& cwd) {
  if (harness != "claude_code") return std::nullopt;
  return config_.transcript_dir(cwd);
}

asio::awaitable<HarnessResult<void>> ClaudeCodeHarness::import_and_resume(std::string, handoff::SessionBundle,
                                                                          fs::path) {
  co_return std::unexpected(HarnessError::failed("Claude Code sessions cannot be started on this computer"));
}

asio::awaitable<HarnessResult<harness::SessionExport>> ClaudeCodeHarness::finish_turn(std::string session_id) {
  auto record = recall(session_id);
  if (!record) co_return std::unexpected(HarnessError::transcript_missing("no Claude Code session for " + session_id));
  harness::SessionExport out;
  out.harness_version = exe_version();
  out.resume_ref = record->resume_ref;
  out.cwd = record->cwd;
  out.session_dir = config_.transcript_dir(record->cwd);
  co_return out;
}

asio::awaitable<void> ClaudeCodeHarness::stop(std::string session_id) {
  auto locking = procs_lock_.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  procs_.erase(session_id);
}

}  // namespace claude_code
