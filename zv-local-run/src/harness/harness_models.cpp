// Listing models: cache, version check, the probe's life and the reading of its failures.

#include "harness/harness_models.h"

#include <signal.h>

#include "harness/model_probe.h"
#include "platform/private_dir.h"
#include "platform/process_status.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/watch.h"
#include "store/store.h"
#include "unicode/text.h"

namespace models {

namespace asio = boost::asio;
using harness::HarnessKind;

namespace {

// Lists an agent's models by starting it briefly, talking to it over pipes and ending it again.
// list() answers from a per-kind cache or calls fetch(), which checks the installed version, runs
// the probe under a time limit, kills the process group and turns the outcome into models or an
// error. A kind's slot lock is held for the whole fetch, so callers asking for the same kind queue
// up while other kinds go on. Error output is gathered by a separate task and used only when the
// probe gives neither a list nor an error of its own.
constexpr std::size_t kTailBytes = 4096;

// The last 4,096 bytes of the agent's error output, cut at a character boundary.
asio::awaitable<std::string> error_tail(std::shared_ptr<proc::ReadPipe> err) {
  std::string text;
  char buf[2048];
  for (;;) {
    auto reading = err->read_some(buf, sizeof buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) co_return text;
    text += unicode::utf8_lossy(std::string_view(buf, *got));
    if (text.size() > kTailBytes) {
      // With 5,000 bytes held, from starts at 904; the loop below then steps over UTF-8
      // continuation bytes (10xxxxxx), so the kept text may be up to three bytes shorter than the
      // limit.
      std::size_t from = text.size() - kTailBytes;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      text.erase(0, from);
    }
  }
}

std::string seconds_text(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  // Leading zeros are restored before trailing ones are cut: 15,050 ms leaves 50, which becomes
  // "050", then "05", giving "15.05". Whole seconds get no fraction, so the trimming loop always
  // meets a non-zero digit.
  if (auto rest = d.count() % 1000; rest != 0) {
    std::string frac = std::to_string(rest);
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

}  // namespace

proc::Command probe_command(const std::filesystem::path& program, bool codex) {
  proc::Command c;
  c.program = program;
  if (codex) {
    c.args = {"app-server"};
  } else {
    // Claude Code runs non-interactively with JSON lines both ways. The other switches keep the
    // probe from saving a session, loading configured MCP servers or running the user's hooks.
    c.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--no-session-persistence", "--strict-mcp-config", "--settings", R"({"disableAllHooks":true})"};
  }
  // Keys and the base URL set in the helper's environment are withheld from the agent.
  c.env_remove = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "QUOVANTA_API_KEY"};
  // An empty folder of the helper's own: the agent reads settings and instructions from where
  // it runs, and the shared temporary folder is one a read-only command may write.
  // Without it, "/", where no one but the system writes.
  c.cwd = private_dir::folder("probe").value_or("/");
  // fetch() takes all three ends: input and output for the conversation, errors for explaining an
  // early exit.
  c.in = proc::Stdio::Pipe;
  c.out = proc::Stdio::Pipe;
  c.err = proc::Stdio::Pipe;
  return c;
}

}  // namespace models

namespace harness {

namespace asio = boost::asio;
using models::classify_exit;
using models::error_tail;
using models::seconds_text;

HarnessModels::HarnessModels(harness::DetectOptions detect, std::chrono::milliseconds probe_timeout,
                             std::chrono::milliseconds cache_ttl)
    : detect_(std::move(detect)), probe_timeout_(probe_timeout), cache_ttl_(cache_ttl) {}

std::shared_ptr<HarnessModels::Slot> HarnessModels::slot(HarnessKind kind) {
  std::lock_guard lock(slots_m_);
  auto& s = slots_[kind];
  if (!s) s = std::make_shared<Slot>();
  // Returned as a shared pointer so the caller can wait on the slot's own lock after slots_m_ is
  // released.
  return s;
}

asio::awaitable<std::expected<harness::ModelsResult, ModelsError>> HarnessModels::list(HarnessKind kind,
                                                                                       bool refresh) {
  auto s = slot(kind);
  auto locking = s->lock.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  // Read after the lock is held, so time spent queueing counts towards the entry's age. A caller
  // that waited for another's fetch normally finds the fresh entry here, unless it asked for a
  // refresh.
  auto now = std::chrono::steady_clock::now();
  if (!refresh && s->cached && now - s->cached->stored_at < cache_ttl_) {
    co_return harness::ModelsResult{kind, s->cached->models, s->cached->fetched_at, true};
  }
  auto fetching = fetch(kind);
  auto fetched = co_await std::move(fetching);
  // Failures are not cached, and an earlier entry stays in place for calls without refresh until
  // it expires.
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // The steady clock measures age, unaffected by changes to the system time; now_ms() gives the
  // time reported to callers.
  Cached c{*fetched, std::chrono::steady_clock::now(), store::now_ms()};
  // Copied before the models are moved out below; the other order would cache an empty list.
  s->cached = c;
  co_return harness::ModelsResult{kind, std::move(c.models), c.fetched_at, false};
}

asio::awaitable<std::expected<std::vector<harness::HarnessModel>, ModelsError>> HarnessModels::fetch(
    HarnessKind kind) {
  using Result = std::expected<std::vector<harness::HarnessModel>, ModelsError>;
  if (kind != HarnessKind::ClaudeCode && kind != HarnessKind::Codex) {
    co_return std::unexpected(ModelsError::unavailable(
        std::string(harness::name(kind)) +
        " has no official way to list models without starting a session or using tokens"));
  }
  const bool codex = kind == HarnessKind::Codex;
  auto detecting = harness::detect::detect_one(detect_, kind);
  harness::Detected d = co_await std::move(detecting);
  if (!d.path) co_return std::unexpected(ModelsError::not_installed(kind));
  if (d.status == harness::DetectStatus::Old) co_return std::unexpected(ModelsError::too_old(kind, d.version));
  if (!codex && !d.version) {
    co_return std::unexpected(ModelsError::unavailable(
        "Cannot get the Claude Code version (--version printed nothing or timed out)"));
  }
  std::string program(harness::program(kind));
  // Searched again right before the start, so a program removed since detection is reported as not
  // installed.
  auto exe = harness::detect::find_executable(detect_.search_dirs, program);
  if (!exe) co_return std::unexpected(ModelsError::not_installed(kind));

  auto starting = harness::detect::spawn_retrying(models::probe_command(*exe, codex));
  auto child = co_await std::move(starting);
  if (!child) {
    co_return std::unexpected(
        ModelsError::unavailable("Cannot start " + program + ": " + store::io_error_kind(child.error())));
  }
  const pid_t pid = child->pid();
  std::unique_ptr<proc::ReadPipe> out = child->take_stdout();
  if (!out) co_return std::unexpected(ModelsError::unavailable("Cannot read the child process output"));
  std::unique_ptr<proc::WritePipe> in = child->take_stdin();

  // The error output is collected by a task of its own, so a chatty agent never blocks on it.
  using Tail = rt::Watch<std::optional<std::string>>;
  // Shared by both sides, because the collecting task may outlive this call when the wait for it
  // runs out.
  std::shared_ptr<Tail> tail;
  if (auto err = child->take_stderr()) {
    tail = std::make_shared<Tail>();
    std::shared_ptr<proc::ReadPipe> pipe(std::move(err));
    // Pipe and watch are passed as parameters, not captured: parameters live in the coroutine's
    // frame, whereas captures would die with the temporary lambda.
    rt::spawn([](std::shared_ptr<proc::ReadPipe> p, std::shared_ptr<Tail> t) -> asio::awaitable<void> {
      auto reading = error_tail(p);
      std::string text = co_await std::move(reading);
      t->set(std::move(text));
    }(std::move(pipe), tail));
  }

  std::optional<models::ProbeOutcome> outcome;
  {
    // The reader refers to *out, so its scope closes before out is reset.
    proc::LineReader lines(*out);
    auto talking = rt::with_timeout(probe_timeout_, models::run_probe(codex, in.get(), lines, d.version));
    outcome = co_await std::move(talking);
  }
  // Every path ends the agent with everything it started.
  if (in) in->close();
  out.reset();
  // The group is signalled first to reach programs the agent started. Both signals come before the
  // wait, because once a child is reaped the system may give its pid to another process.
  platform::signal_group(pid, true);
  child->kill(SIGKILL);
  // Bounded, so a child that does not end cannot hold the slot lock for good.
  auto exiting = rt::with_timeout(std::chrono::milliseconds(2000), [](proc::Child& c) -> asio::awaitable<void> {
    auto w = c.wait();
    co_await std::move(w);
  }(*child));
  co_await std::move(exiting);

  std::string error_output;
  if (tail) {
    // Comes after the kill, since error_tail returns only at end of file or on a read error. If
    // something still holds the pipe open after a second, the text stays empty.
    auto waiting = rt::with_timeout(std::chrono::milliseconds(1000), tail->changed(0));
    auto got = co_await std::move(waiting);
    if (got && got->first) error_output = *got->first;
  }

  // An empty outcome means the time limit struck, as opposed to an agent that answered or exited.
  if (!outcome) {
    co_return std::unexpected(ModelsError::timeout(std::string(harness::name(kind)) +
                                                   " did not return the model list within " +
                                                   seconds_text(probe_timeout_) +
                                                   " seconds; the query process was ended"));
  }
  if (auto* listed = std::get_if<models::Listed>(&*outcome)) co_return Result(std::move(listed->models));
  if (auto* failed = std::get_if<ModelsError>(&*outcome)) co_return std::unexpected(std::move(*failed));
  // What remains is a probe that ended without an answer; the version and the error text are used
  // to name the cause.
  co_return std::unexpected(classify_exit(kind, d.version, error_output));
}

}  // namespace harness
