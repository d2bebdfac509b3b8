// Detection cache, default kind, target check and the delivery guard.

#include "harness/harness_manager.h"

#include "rt/runtime.h"
#include "store/store.h"

namespace harness {

namespace asio = boost::asio;

namespace {
// Joins detection, the stored default and the Claude Code adapter. detect() probes, hands the
// adapter its executable and then fills the cache that detected() answers from. Delivering a
// message and importing a session both await detected() first, so the adapter knows its
// executable, or that there is none, before the work reaches it. The cache and the recorded
// choices each have their own mutex, and neither is held across a co_await.
constexpr std::string_view kDefaultKey = "harness_default";
}

std::shared_ptr<HarnessManager> HarnessManager::create(std::shared_ptr<store::SharedStore> store,
                                                       std::shared_ptr<claude_code::ClaudeCodeHarness> claude,
                                                       DetectOptions options) {
  // Passes a copy of the pointer, so this has to come before the move on the next line.
  claude->set_store(store);
  return std::shared_ptr<HarnessManager>(new HarnessManager(std::move(store), std::move(claude), std::move(options)));
}

HarnessManager::HarnessManager(std::shared_ptr<store::SharedStore> store,
                               std::shared_ptr<claude_code::ClaudeCodeHarness> claude, DetectOptions options)
    : options_(std::move(options)), store_(std::move(store)), claude_(std::move(claude)) {}

asio::awaitable<std::vector<Detected>> HarnessManager::detect() {
  auto probing = detect::detect_all(options_);
  std::vector<Detected> list = co_await std::move(probing);
  std::optional<claude_code::Exe> exe;
  for (const auto& d : list) {
    if (d.kind == HarnessKind::ClaudeCode && d.hostable && d.status == DetectStatus::Ok && d.path) {
      exe = claude_code::Exe{*d.path, d.version};
      break;
    }
  }
  // Runs even when exe is empty, so a Claude Code that has vanished or become too old replaces the
  // path set earlier. It also precedes the cache write: whoever finds a list in cache_ can rely on
  // set_exe having been called.
  claude_->set_exe(std::move(exe));
  {
    std::lock_guard lock(cache_m_);
    cache_ = list;
  }
  co_return list;
}

asio::awaitable<std::vector<Detected>> HarnessManager::detected() {
  {
    // The inner scope releases the mutex before probing; detect() locks the same non-recursive
    // mutex, so keeping it here would deadlock.
    std::lock_guard lock(cache_m_);
    if (cache_) co_return *cache_;
  }
  auto probing = detect();
  co_return co_await std::move(probing);
}

std::optional<HarnessKind> HarnessManager::get_default() {
  auto guard = store_->lock();
  auto read = guard->get<std::string>(kDefaultKey);
  // The first test covers a failed read, the second a key that was never stored.
  if (!read || !*read) return std::nullopt;
  return parse_kind(**read);
}

std::expected<void, store::StoreError> HarnessManager::set_default(HarnessKind kind) {
  auto guard = store_->lock();
  return guard->put(kDefaultKey, std::string(name(kind)));
}

std::expected<std::pair<HarnessKind, std::optional<std::string>>, PrepareError> HarnessManager::check_target(
    const std::vector<Detected>& list, HarnessKind kind) {
  const Detected* entry = nullptr;
  for (const auto& d : list) {
    if (d.kind == kind) {
      entry = &d;
      break;
    }
  }
  // A kind absent from the list has no entry to take the link from, so install_url(kind) supplies
  // it.
  if (!entry) return std::unexpected(PrepareError{PrepareError::NotInstalled{kind, std::string(install_url(kind))}});
  const Detected& d = *entry;
  if (d.hostable && d.status == DetectStatus::Ok) return std::pair{kind, d.version};
  if (d.hostable && d.status == DetectStatus::Old) {
    return std::unexpected(PrepareError{PrepareError::Old{kind, d.version, d.min_version, d.install_url}});
  }
  if (d.hostable && d.status == DetectStatus::None) {
    return std::unexpected(PrepareError{PrepareError::NotInstalled{kind, d.install_url}});
  }
  // Catches every kind that is not hostable, whatever its status: an installed Codex with status
  // Ok ends here, not in the success branch. A hostable kind with status Unsupported does too.
  return std::unexpected(PrepareError{PrepareError::NotHostable{kind, d.install_url}});
}

void HarnessManager::record_choice(const std::string& session_id, HarnessKind kind) {
  std::lock_guard lock(chosen_m_);
  chosen_[session_id] = kind;
}

void HarnessManager::bind(std::shared_ptr<local_runs::EventSink> sink) { claude_->bind(std::move(sink)); }

asio::awaitable<HarnessResult<void>> HarnessManager::deliver_message(local_runs::ClientMessage message,
                                                                    BeforeHandOver before) {
  // Looks for a sign that the session already belongs to Claude Code, cheapest first: a live
  // process, the stored record, then a choice recorded in this run. Only a session with none of
  // these depends on the default kind, so changing the default does not cut off existing sessions.
  bool claude_session = false;
  auto looking = claude_->live_proc(message.session_id);
  if (co_await std::move(looking)) claude_session = true;
  if (!claude_session) {
    // The agent's stored record and the default are store reads: on the pool.
    auto recalling = rt::spawn_blocking([&] { return claude_->recall(message.session_id).has_value(); });
    claude_session = co_await std::move(recalling);
  }
  if (!claude_session) {
    std::lock_guard lock(chosen_m_);
    // An entry is enough; the kind stored in it is not compared.
    claude_session = chosen_.contains(message.session_id);
  }
  if (!claude_session) {
    auto reading = rt::spawn_blocking([&] { return get_default(); });
    auto kind = co_await std::move(reading);
    if (!kind) co_return std::unexpected(HarnessError::no_harness());
    if (*kind != HarnessKind::ClaudeCode) {
      co_return std::unexpected(HarnessError::failed("The selected harness (" + std::string(name(*kind)) +
                                                     ") cannot run on this computer yet. Choose Claude Code in Settings"));
    }
  }
  // The list itself is not used. The wait matters because a first detection gives the adapter its
  // executable; later calls return from the cache. The message is moved only after this, as the
  // lambdas above read it by reference.
  auto listing = detected();
  co_await std::move(listing);
  auto delivering = claude_->deliver_message(std::move(message), std::move(before));
  co_return co_await std::move(delivering);
}

asio::awaitable<HarnessResult<void>> HarnessManager::resolve_approval(local_runs::AnswerApprovalArgs args) {
  auto resolving = claude_->resolve_approval(std::move(args));
  co_return co_await std::move(resolving);
}

std::optional<std::filesystem::path> HarnessManager::session_dir(const std::string& harness,
                                                                 const std::filesystem::path& cwd) {
  // Other harness names have no transcript folder here, and the caller gets none instead of an
  // error.
  if (harness != "claude_code") return std::nullopt;
  return claude_->config().transcript_dir(cwd);
}

asio::awaitable<HarnessResult<void>> HarnessManager::import_and_resume(std::string session_id,
                                                                       handoff::SessionBundle bundle,
                                                                       std::filesystem::path cwd) {
  // As in deliver_message, awaited for its effect on the adapter, since an import may be the first
  // call after start.
  auto listing = detected();
  co_await std::move(listing);
  auto importing = claude_->import_and_resume(std::move(session_id), std::move(bundle), std::move(cwd));
  co_return co_await std::move(importing);
}

asio::awaitable<HarnessResult<SessionExport>> HarnessManager::finish_turn(std::string session_id) {
  auto finishing = claude_->finish_turn(std::move(session_id));
  co_return co_await std::move(finishing);
}

asio::awaitable<void> HarnessManager::stop(std::string session_id) {
  auto stopping = claude_->stop(std::move(session_id));
  co_await std::move(stopping);
}

}  // namespace harness
