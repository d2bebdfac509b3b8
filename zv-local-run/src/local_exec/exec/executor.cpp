// The executor's construction, environment filter, working-directory tracking, grants, hooks
// and launch reports.

#include "local_exec/exec/executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "local_exec/exec/output_budget.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/sandbox/session_space.h"
#include "proc/lifetimes.h"
#include "rt/clock.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "unicode/case.h"
#include "unicode/text.h"

// Holds the state one session's commands share and prepares what each of them starts with: a
// filtered environment, a working directory kept inside the roots, a private temporary folder and
// a tracked shell. Groups of state have their own mutex, and slow work such as ending a space or
// calling a hook happens on copies taken out of the lock. A read-only command first awaits the
// temporary folder, then starts its shell and is reported to the launch hook; afterwards its last
// directory is fed back. Ending the session sets a flag that keeps a late start from leaving a new
// folder or space behind.
extern char** environ;

namespace exec {

// Prefixes count only at the start of the name, parts anywhere in it, so ssh_key_path is withheld,
// and so is MONKEY, which contains KEY. Case does not matter, since the name is upper-cased first.
bool withheld_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "ANTHROPIC_", "OPENAI_", "QUOVANTA_", "CLAUDE_CODE_", "CLAUDECODE", "TANDREL_", "ZV_", "CODEX_"};
  static constexpr std::array<std::string_view, 6> kParts = {"TOKEN",  "KEY",    "SECRET",
                                                             "PASSWORD", "PASSWD", "CREDENTIAL"};
  std::string up = unicode::ascii_upper(name);
  for (auto p : kPrefixes) {
    if (up.starts_with(p)) return true;
  }
  for (auto p : kParts) {
    if (up.find(p) != std::string::npos) return true;
  }
  return false;
}

local_exec::EnvPairs filter_env(const local_exec::EnvPairs& env) {
  local_exec::EnvPairs out;
  for (const auto& [name, value] : env) {
    if (!withheld_name(name)) out.emplace_back(name, value);
  }
  return out;
}

local_exec::EnvPairs process_env() {
  local_exec::EnvPairs out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. Entries with
    // no sign or an empty name are skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace exec

namespace local_exec {

namespace {

// Resolves links and needs the path to exist; any error gives nothing instead of an exception.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

// Takes the environment as given, because create() has already filtered it. The budget reads the
// member limits_, which is declared, and so initialized, before it.
Executor::Executor(Roots roots, std::string shell, EnvPairs env, ExecLimits limits)
    : shell_(std::move(shell)),
      env_(std::move(env)),
      limits_(limits),
      clock_(rt::system_clock()),
      roots_(std::move(roots)),
      output_budget_(std::make_shared<OutputBudget>(static_cast<std::size_t>(limits_.bg_total_bytes))) {
  // Relies on the roots holding at least one entry.
  cwd_ = roots_.roots().front();
  workdir_ = cwd_;
}

Executor::~Executor() { drop_temp(); }

// May run twice, from end_session() and again from the destructor: the first call moves both
// members out, so the second finds nothing to do. The flag is set under the same lock that
// hold_temp() takes before making a folder.
void Executor::drop_temp() {
  std::shared_ptr<sandbox::SessionSpace> space;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(temp_m_);
    ended_ = true;
    space = std::move(space_);
    folder = std::exchange(temp_, std::nullopt);
  }
  // What the commands wrote lies in the space, which goes with its holder (and with the last of
  // their sandboxes still in it); on the host the folder is empty.
  if (space) space->end();
  if (!folder) return;
  // The closure owns its copy of the path, since it may run after the executor is gone. A failed
  // removal is ignored.
  auto remove = [folder = std::move(*folder)] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  };
  // A session ends on the event loop, and a removal can wait on the disk: the blocking pool
  // takes it, unless the runtime is going (the helper's exit removes its private folder anyway).
  if (auto* runtime = rt::Runtime::current_if_any()) {
    boost::asio::post(runtime->blocking(), std::move(remove));
  } else {
    remove();
  }
}

void Executor::end_session() {
  // Background goes first, so its processes are told to end before the folder they may write to is
  // taken away.
  kill_all_background();
  drop_temp();
}

std::shared_ptr<Executor> Executor::create(Roots roots, std::string shell, const EnvPairs& env, ExecLimits limits) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, as
  // hold_temp() calls shared_from_this().
  return std::shared_ptr<Executor>(new Executor(std::move(roots), std::move(shell), exec::filter_env(env), limits));
}

Executor& Executor::with_cwd(const std::filesystem::path& path) {
  auto c = canonical_or_none(path);
  // The canonical path is tested, so a link inside the roots that points outside them is refused.
  if (c && roots().contains(*c)) {
    {
      std::lock_guard lock(cwd_m_);
      cwd_ = *c;
    }
    std::lock_guard lock(workdir_m_);
    workdir_ = *c;
  }
  return *this;
}

Executor& Executor::with_project_root(const std::filesystem::path& path) {
  std::lock_guard lock(project_m_);
  // A path that cannot be resolved is kept as given, and the roots are not consulted here.
  project_root_ = canonical_or_none(path).value_or(path);
  return *this;
}

Executor& Executor::with_clock(std::shared_ptr<rt::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

Roots Executor::roots() const {
  std::lock_guard lock(roots_m_);
  return roots_;
}

void Executor::set_roots(Roots roots) {
  // Both locks are held so that no reader sees new roots with a directory outside them. Code that
  // needs both must take them in this order, or two threads could deadlock.
  std::lock_guard cwd_lock(cwd_m_);
  std::lock_guard roots_lock(roots_m_);
  // Must come before the move below, which empties the argument. The workdir is left as it was.
  if (!roots.contains(cwd_)) cwd_ = roots.roots().front();
  roots_ = std::move(roots);
}

std::filesystem::path Executor::cwd() const {
  std::lock_guard lock(cwd_m_);
  return cwd_;
}

std::filesystem::path Executor::workdir() const {
  std::lock_guard lock(workdir_m_);
  return workdir_;
}

std::optional<std::filesystem::path> Executor::project_root() const {
  std::lock_guard lock(project_m_);
  return project_root_;
}

std::vector<std::filesystem::path> Executor::read_grants() const {
  std::lock_guard lock(grants_m_);
  return read_grants_;
}

// Empty text leaves the directory alone. A folder that is gone or outside the roots sends the
// session back to the first root: with the root /w, a command that ended in /etc leaves /w and a
// note, which run_foreground() appends to stderr.
std::string Executor::update_cwd(std::string_view text) {
  std::string clean = unicode::utf8_lossy(text);
  std::string_view trimmed = unicode::trim(clean);
  if (trimmed.empty()) return {};
  // Resolving the path and copying the roots come before the lock, so cwd() does not wait on the
  // disk and roots_m_ is not taken inside cwd_m_.
  auto c = canonical_or_none(std::filesystem::path(std::string(trimmed)));
  Roots r = roots();
  std::lock_guard lock(cwd_m_);
  if (!c || !r.contains(*c)) {
    cwd_ = r.roots().front();
    return "\n工作目录已重置为 " + policy::display(cwd_);
  }
  cwd_ = *c;
  return {};
}

std::optional<private_dir::HeldFile> Executor::cwd_file() {
  // The counter and the random id together keep names apart between commands that start at the
  // same time.
  std::uint64_t n = next_cwd_file_.fetch_add(1);
  auto held = private_dir::HeldFile::create("zv-exec-cwd-" + std::to_string(::getpid()) + "-" + random_id::uuid_hex() +
                                            "-" + std::to_string(n));
  if (!held) return std::nullopt;
  return std::move(*held);
}

std::expected<StartedShell, std::error_code> Executor::start_shell(const std::string& command,
                                                                  const std::filesystem::path& cwd,
                                                                  const std::optional<ReadOnlySandbox>& sandbox) {
  auto file = cwd_file();
  // The file has to exist first because its path goes into the description. Without one the
  // wrapper writes to /dev/null, and the caller later reads no directory.
  proc::Command description = this->command(command, cwd, file ? file->path() : std::filesystem::path("/dev/null"), sandbox);
  description.owner = proc::Owner::create();
  auto spawned = proc::Child::spawn(description);
  if (!spawned) return std::unexpected(spawned.error());
  // Recorded right after the spawn, so the time in which a running group is missing from the
  // ledger stays short.
  pgroup::Tracked record = pgroup::track(static_cast<std::uint32_t>(spawned->pid()));
  return StartedShell{std::move(*spawned), std::move(record), std::move(file)};
}

namespace {

// How long a read-only command waits for its session's space at most.
constexpr std::chrono::milliseconds kHoldLimit{5'000};

bool own_closed_folder(const std::filesystem::path& p) {
  struct stat st {};
  // lstat judges the name itself, so a link put in the folder's place fails. The mask refuses any
  // group or other permission: 0700 passes, 0750 does not.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// The start lock is held to the end, so commands arriving together wait for one start and then
// find it done.
boost::asio::awaitable<void> Executor::hold_temp() {
  auto locking = temp_start_.lock();
  auto start_lock = co_await std::move(locking);
  // The folder's look and its making wait on the disk: on the blocking pool, not the loop.
  auto deciding = rt::spawn_blocking([this, self = shared_from_this()] {
    std::shared_ptr<sandbox::SessionSpace> old;
    std::optional<std::filesystem::path> folder;
    std::lock_guard lock(temp_m_);
    const bool ours = temp_ && own_closed_folder(*temp_);
    // A folder still ours with a live space leaves the result empty, and so does an ended session;
    // the caller then stops early. If only the space is gone, the folder is kept and gets a new
    // one.
    if (!ended_ && !(ours && space_ && space_->entry())) {
      old = std::move(space_);
      if (!ours) {
        // The old path is only forgotten, not removed, as it no longer passes the ownership test.
        // If making the new folder fails, temp_ stays empty and no space is started.
        temp_.reset();
        if (auto sessions = private_dir::folder("sessions")) {
          std::filesystem::path made = *sessions / random_id::uuid_hex();
          if (::mkdir(made.c_str(), 0700) == 0) temp_ = std::move(made);
        }
      }
      folder = temp_;
    }
    return std::pair{std::move(old), std::move(folder)};
  });
  auto [old, folder] = co_await std::move(deciding);
  if (old) old->end();
  if (!folder) co_return;
  auto starting = sandbox::SessionSpace::start(*folder, limits_.temp_bytes, kHoldLimit);
  std::shared_ptr<sandbox::SessionSpace> space = co_await std::move(starting);
  {
    std::lock_guard lock(temp_m_);
    // The session may have ended meanwhile: then the new holder goes at once.
    if (!ended_ && temp_ == folder) space_ = std::exchange(space, nullptr);
  }
  if (space) space->end();
}

// The folder stays empty when hold_temp() has made none, and the space stays null when its start
// gave none.
sandbox::SessionTemp Executor::session_temp(const std::filesystem::path& cwd) const {
  sandbox::SessionTemp t{{}, roots().roots(), limits_.temp_bytes, nullptr};
  {
    std::lock_guard lock(temp_m_);
    if (temp_) t.folder = *temp_;
    t.space = space_;
  }
  // Also the read grants, the shell and the folders its programs are looked up in.
  t.shown.insert(t.shown.end(), {cwd, shell_});
  for (auto& g : read_grants()) t.shown.push_back(std::move(g));
  for (const auto& [name, value] : env_) {
    if (name == "HOME" && !value.empty()) t.shown.emplace_back(value);
    if (name != "PATH") continue;
    // For /bin:rel:/opt the steps end at 4, 8 and 13, and /bin and /opt are added; empty and
    // relative entries are skipped. The start then becomes 14, past the size of 13, which ends the
    // loop.
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t end = std::min(value.find(':', at), value.size());
      if (end > at && value[at] == '/') t.shown.emplace_back(value.substr(at, end - at));
      at = end + 1;
    }
  }
  return t;
}

void Executor::grant_read(const std::filesystem::path& path) {
  std::lock_guard lock(grants_m_);
  for (const auto& g : read_grants_) {
    // A path already granted is not added again, so repeated grants do not grow the list.
    if (policy::same_path(g, path)) return;
  }
  read_grants_.push_back(path);
}

void Executor::clear_read_grants() {
  std::lock_guard lock(grants_m_);
  read_grants_.clear();
}

void Executor::set_archive_resolver(std::shared_ptr<const ArchiveResolver> resolver) {
  std::lock_guard lock(hooks_m_);
  archive_resolver_ = std::move(resolver);
}

std::shared_ptr<const ArchiveResolver> Executor::archive_resolver() const {
  std::lock_guard lock(hooks_m_);
  // Returns a counted copy, so a resolver in use survives being replaced by the setter.
  return archive_resolver_;
}

void Executor::set_launch_hook(std::shared_ptr<const LaunchHook> hook) {
  std::lock_guard lock(hooks_m_);
  launch_hook_ = std::move(hook);
}

void Executor::set_bg_exit_hook(std::shared_ptr<const BgExitHook> hook) {
  std::lock_guard lock(hooks_m_);
  bg_exit_hook_ = std::move(hook);
}

void Executor::launched(std::optional<std::uint32_t> pid, const std::string& command,
                        const std::filesystem::path& cwd, bool read_only) {
  std::shared_ptr<const LaunchHook> hook;
  {
    std::lock_guard lock(hooks_m_);
    // Copied out so the hook runs without the lock; a hook that sets another hook would otherwise
    // block on this mutex.
    hook = launch_hook_;
  }
  // Covers three cases: no pointer, a pointer to an empty function, and no pid.
  if (!hook || !*hook || !pid) return;
  bool sensitive = false;
  Roots r = roots();
  if (const auto& guard = r.guard()) {
    // A hit in the command marks the launch in every mode. The directory alone counts only when
    // the mode is not Allow.
    if (!guard->command_hits(command, cwd).empty()) {
      sensitive = true;
    } else if (guard->mode() != SensitiveMode::Allow) {
      sensitive = policy::match_sensitive(guard->entries(), cwd).has_value();
    }
  }
  (*hook)(ExecLaunch{shell_, command, cwd, env_, *pid, sensitive, read_only,
                     read_only ? std::optional(session_temp(cwd)) : std::nullopt});
}

}  // namespace local_exec
