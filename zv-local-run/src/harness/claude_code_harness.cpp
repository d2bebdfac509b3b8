// The Claude Code adapter's tables, event slots and resume records.

#include "harness/claude_code_harness.h"

#include "harness/claude_code_last.h"
#include "harness/claude_code_text.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "logging/log.h"
#include "store/store.h"
#include "unicode/text.h"

namespace claude_code {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::HarnessError;
using harness::HarnessResult;

namespace {
// Keeps the table of agent processes by session and passes messages, approval answers and stops on
// to them. The process table has an awaited mutex, while the sink slots, the store, the executable
// and the remembered records each have a plain one. Resume records live both in memory and in the
// store: remember writes both, and recall fills the memory from the store. An export by
// finish_turn depends on such a record, saved from the live process just before or left by an
// earlier run or import.
constexpr std::string_view kLog = "harness";
}  // namespace

// The object has to be owned by a shared_ptr, because deliver_message and import_and_resume call
// shared_from_this(), which throws without an owner.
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

// Hands out a copy, so the caller keeps no reference into exe_ once the lock is released.
std::optional<Exe> ClaudeCodeHarness::exe() const {
  std::lock_guard lock(exe_m_);
  return exe_;
}

std::optional<std::string> ClaudeCodeHarness::exe_version() const {
  std::lock_guard lock(exe_m_);
  if (!exe_) return std::nullopt;
  return exe_->version;
}

// The slot is made on first use, whoever asks first, and later callers for the same session share
// it.
std::shared_ptr<SinkSlot> ClaudeCodeHarness::slot_for(const std::string& session_id) {
  std::lock_guard lock(slots_m_);
  auto& slot = slots_[session_id];
  if (!slot) slot = std::make_shared<SinkSlot>();
  return slot;
}

void ClaudeCodeHarness::bind_sink(std::shared_ptr<local_runs::EventSink> sink) {
  // The slot is looked up before the sink is moved from: since C++17 the object of a call is
  // evaluated before its arguments.
  slot_for(sink->session_id())->bind(std::move(sink));
}

// Takes plain mutexes and reads the store, so coroutines run it on the pool, as finish_turn does.
// The store's and the memory's mutexes are taken one after the other, not nested.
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
    // A failed read, an absent value and text that does not parse all come out as no record.
    if (!read || !*read) return std::nullopt;
    auto parsed = harness::ClaudeCodeLast::from_text(json::to_string(**read));
    if (!parsed) return std::nullopt;
    stored = std::move(*parsed);
  }
  // A record that cannot be resumed is not put in memory, so the next call reads the store again.
  if (!stored->resumable()) return std::nullopt;
  ResumeRecord record{stored->resume_ref, fs::path(stored->workdir)};
  std::lock_guard lock(last_m_);
  last_[session_id] = record;
  return record;
}

// The store is written first, but a failed write is only logged: the memory still gets the record,
// so the session stays resumable while this object lives.
void ClaudeCodeHarness::remember(const std::string& session_id, std::string resume_ref, const fs::path& cwd) {
  {
    std::lock_guard lock(store_m_);
    if (store_) {
      // Copies resume_ref, because the original is moved into last_ at the end.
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

// An ended process can still be in the table, so the phase is checked as well. The answer holds
// for that moment only, as the process may end once the lock is released.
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

asio::awaitable<HarnessResult<void>> ClaudeCodeHarness::deliver_message(local_runs::ClientMessage message,
                                                                       harness::BeforeHandOver before) {
  auto spawning = Proc::spawn(shared_from_this(), message.session_id, std::nullopt, message.model);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(HarnessError::failed(spawned.error()));
  std::shared_ptr<Proc> p = std::move(*spawned);
  // After the start, which may take long, so that a helper killed while the agent starts has
  // recorded no hand-over it never made.
  if (before) {
    // A false answer ends the delivery as a success with nothing queued or sent; the process
    // started above is left running.
    auto checking = before();
    if (!co_await std::move(checking)) co_return HarnessResult<void>();
  }
  std::string id = uuid_v4();
  // The queue and the turn flag change in one hold of the state, so two messages at once cannot
  // both open a turn. The result is the new turn's number, or empty when the message joins a
  // running turn: an idle process at turn 4 gives 5.
  auto started = p->with_state([&](ProcState& s) -> std::expected<std::optional<std::uint64_t>, std::string> {
    if (s.stop_intent != StopIntent::None) return std::unexpected(std::string("Claude Code is stopping"));
    s.queued.push_back(id);
    if (s.turn_running) return std::nullopt;
    s.turn_running = true;
    return ++s.turn;
  });
  if (!started) co_return std::unexpected(HarnessError::failed(started.error()));
  // Only the message that opened the turn announces it. The phase repeats the flag because
  // running() reads it there.
  if (*started) {
    p->phase().modify([](Phase& ph) { ph.turn_running = true; });
    p->emit("status", json::Object{{"status", "turn_started"}, {"turn", json::Value::u64(**started)}});
  }
  json::Value line = json::Object{{"type", "user"},
                                  {"message", json::Object{{"role", "user"}, {"content", render_input(message)}}},
                                  {"parent_tool_use_id", nullptr},
                                  {"uuid", id},
                                  {"session_id", p->resume_ref()}};
  auto sending = p->send_line(std::move(line));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // Takes the message back after a failed write. The turn ends only if no other message is
    // queued, so one failure does not end a turn that others wait on. The number is not taken
    // back: after a failed turn 5 the next is 6.
    bool ended = p->with_state([&](ProcState& s) {
      std::erase(s.queued, id);
      if (s.queued.empty() && s.turn_running) {
        s.turn_running = false;
        return true;
      }
      return false;
    });
    if (ended) p->phase().modify([](Phase& ph) { ph.turn_running = false; });
    co_return std::unexpected(HarnessError::failed(sent.error()));
  }
  co_return HarnessResult<void>();
}

asio::awaitable<HarnessResult<void>> ClaudeCodeHarness::resolve_approval(local_runs::AnswerApprovalArgs args) {
  // The processes are copied under the lock and asked after its release, since answering waits and
  // would hold up other users of the table. The shared pointers keep them valid if stop() removes
  // one meanwhile.
  std::vector<std::shared_ptr<Proc>> snapshot;
  {
    auto locking = procs_lock_.lock();
    rt::Mutex::Guard guard = co_await std::move(locking);
    for (auto& [id, p] : procs_) snapshot.push_back(p);
  }
  for (auto& p : snapshot) {
    auto answering = p->answer(args);
    auto answered = co_await std::move(answering);
    // The first process that knows the approval decides the outcome, its failure included; the
    // rest are not asked.
    if (!answered.found) continue;
    if (!answered.result) co_return std::unexpected(HarnessError::failed(answered.result.error()));
    co_return HarnessResult<void>();
  }
  co_return std::unexpected(HarnessError::failed(
      "No such pending approval (it may have been answered already, or the process has exited)"));
}

std::optional<fs::path> ClaudeCodeHarness::session_dir(const std::string& harness, const fs::path& cwd) {
  if (harness != "claude_code") return std::nullopt;
  // The path is only worked out here; whether the folder exists is not checked.
  return config_.transcript_dir(cwd);
}

asio::awaitable<HarnessResult<void>> ClaudeCodeHarness::import_and_resume(std::string session_id,
                                                                          handoff::SessionBundle bundle,
                                                                          fs::path cwd) {
  std::optional<std::string> ref = std::move(bundle.resume_ref);
  // The reference has to pass the same resumable() test that recall applies to stored records, and
  // it does so before the running process is touched.
  if (!ref || !harness::ClaudeCodeLast{*ref, {}}.resumable()) {
    co_return std::unexpected(HarnessError::failed("The session bundle has no usable resume_ref"));
  }
  // The old process is stopped before the new one starts, so that two do not work on the same
  // session.
  auto finding = live_proc(session_id);
  if (auto live = co_await std::move(finding)) {
    auto stopping = Proc::stop(live, StopIntent::Quiet, config_.stop_grace, config_.term_grace);
    co_await std::move(stopping);
  }
  // Saved before the start, so the imported conversation can still be recalled if the start fails.
  auto remembering = rt::spawn_blocking([&] { remember(session_id, *ref, cwd); });
  co_await std::move(remembering);
  auto spawning = Proc::spawn(shared_from_this(), session_id, *ref, std::nullopt);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(HarnessError::failed(spawned.error()));
  co_return HarnessResult<void>();
}

asio::awaitable<HarnessResult<harness::SessionExport>> ClaudeCodeHarness::finish_turn(std::string session_id) {
  std::optional<std::string> version = exe_version();
  auto finding = live_proc(session_id);
  if (auto live = co_await std::move(finding)) {
    // An empty result means that the time ran out, and false that the process ended before its
    // turn did; only true leads on to the export. A timeout does not stop the process.
    auto waiting = rt::with_timeout(config_.turn_timeout, wait_turn(live));
    std::optional<bool> ended = co_await std::move(waiting);
    if (!ended) co_return std::unexpected(HarnessError::failed("Timed out waiting for the turn to finish"));
    if (!*ended) co_return std::unexpected(HarnessError::failed("The process has exited"));
    // The run's own conversation, whichever session id the agent reported since.
    auto remembering = rt::spawn_blocking([&] { remember(session_id, live->own_ref(), live->cwd()); });
    co_await std::move(remembering);
  }
  // With no live process, this finds the record of an earlier run, in memory or in the store.
  auto recalling = rt::spawn_blocking([&] { return recall(session_id); });
  auto record = co_await std::move(recalling);
  if (!record) co_return std::unexpected(HarnessError::transcript_missing("no_local_record"));
  fs::path dir = config_.transcript_dir(record->cwd);
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be read is reported like a
  // missing transcript.
  if (!fs::is_regular_file(dir / (record->resume_ref + ".jsonl"), ec)) {
    co_return std::unexpected(HarnessError::transcript_missing("transcript_not_found"));
  }
  auto flushing = rt::spawn_blocking([dir, ref = record->resume_ref] { return flush_transcript(dir, ref); });
  std::error_code flushed;
  // A thrown exception and a returned error code both refuse the export, so its fields are filled
  // only after a flush that reported no error.
  try {
    flushed = co_await std::move(flushing);
  } catch (...) {
    co_return std::unexpected(HarnessError::failed("Failed to flush to disk"));
  }
  if (flushed) co_return std::unexpected(HarnessError::failed("Failed to flush to disk: " + flushed.message()));
  harness::SessionExport out;
  out.harness_version = version;
  out.resume_ref = record->resume_ref;
  out.cwd = record->cwd;
  out.session_dir = dir;
  co_return out;
}

// The entry leaves the table under the lock and the process is stopped outside it, so the grace
// periods do not block other sessions. A second stop of the same session finds nothing and returns
// without waiting for the first.
asio::awaitable<void> ClaudeCodeHarness::stop(std::string session_id) {
  std::shared_ptr<Proc> p;
  {
    auto locking = procs_lock_.lock();
    rt::Mutex::Guard guard = co_await std::move(locking);
    if (auto it = procs_.find(session_id); it != procs_.end()) {
      p = std::move(it->second);
      procs_.erase(it);
    }
  }
  if (!p) co_return;
  auto stopping = Proc::stop(p, StopIntent::Quiet, config_.stop_grace, config_.term_grace);
  co_await std::move(stopping);
}

// Waiting in turn takes about as long as the slowest process, since their turns run side by side.
// A process that exits counts as finished too, because the result is dropped. The list is held by
// value and keeps the processes valid during the wait.
asio::awaitable<void> ClaudeCodeHarness::wait_turns(std::vector<std::shared_ptr<Proc>> procs) {
  for (auto& p : procs) {
    auto waiting = wait_turn(p);
    (void)co_await std::move(waiting);
  }
}

asio::awaitable<std::vector<std::shared_ptr<Proc>>> ClaudeCodeHarness::all_procs() {
  auto locking = procs_lock_.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  std::vector<std::shared_ptr<Proc>> out;
  for (auto& [id, p] : procs_) out.push_back(p);
  co_return out;
}

asio::awaitable<void> ClaudeCodeHarness::stop_all(bool after_turn) {
  if (after_turn) {
    auto listing = all_procs();
    auto list = co_await std::move(listing);
    // Ten minutes for all the turns together, not for each, and independent of
    // config_.turn_timeout. When they run out, the stops below go ahead anyway.
    auto waiting = rt::with_timeout(std::chrono::milliseconds(600'000), wait_turns(std::move(list)));
    (void)co_await std::move(waiting);
  }
  // Listed afresh, because processes may have come or gone during the wait.
  auto listing = all_procs();
  auto list = co_await std::move(listing);
  // Stopped one after another, so the waits add up. Unlike stop(), this loop does not take the
  // entries out of the table itself.
  for (auto& p : list) {
    auto stopping = Proc::stop(p, StopIntent::Interrupted, config_.stop_grace, config_.term_grace);
    co_await std::move(stopping);
  }
}

}  // namespace claude_code
