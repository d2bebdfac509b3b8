// The preview restarter: launches tracked by process id, a background scan that matches
// listening ports to them, launch records per port, and the restart of a recorded command.
#include "local_exec/preview/preview_restarter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "local_exec/deny/deny.h"
#include "local_exec/exec/shell.h"
#include "local_exec/fileops/op_args.h"
#include "local_exec/sandbox/sandbox.h"
#include "logging/log.h"
#include "platform/private_dir.h"
#include "platform/process_status.h"
#include "posix/regular_file.h"
#include "posix/unique_fd.h"
#include "pgroup/ledger.h"
#include "proc/child.h"
#include "proc/lifetimes.h"
#include "rt/clock.h"
#include "rt/once_cell.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "unicode/text.h"
#include "zv_redact/redactor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace local_exec {
namespace {

// Remembers launched commands, ties listening ports to them and runs a recorded command again on
// request. hook() and track() fill pending_; scan_loop() repeats scan_once(), which turns each
// match into a record for its port. restart() joins callers with the same session and port into
// one run(), which checks the record, starts the command and polls its exit and the port until one
// of them or the deadline decides. The maps are guarded by separate mutexes, and no method here
// holds two of them at once.
constexpr std::size_t kMaxPending = 512;
constexpr std::chrono::seconds kCopyGrace{2};
// Bounds the climb through a listener's parents, as each step is another question to the probe.
constexpr int kMaxAncestors = 16;
// The arguments after the script are $0 "zv", $1 the directory and $2 the command, so neither text
// has to be quoted into the script. Only zsh gets the option, which stops it from lowering the
// priority of background jobs. The cd comes after the login profile, which may have changed
// directory, and its failure exits with 1 before the command is evaluated.
constexpr std::string_view kScript = R"([ -n "$ZSH_VERSION" ] && setopt no_bg_nice; cd "$1" || exit 1; eval "$2")";

// The process id is part of the comparison, so the same command launched a second time counts as a
// new launch and replaces the record.
bool same_launch(const ExecLaunch& a, const ExecLaunch& b) {
  return a.pid == b.pid && a.sensitive == b.sensitive && a.read_only == b.read_only && a.shell == b.shell && a.command == b.command &&
         fs::path(a.cwd) == fs::path(b.cwd) && a.env == b.env;
}

PreviewRestartResult failed(std::uint16_t port, PreviewRestartFailure f, std::string message) {
  PreviewRestartResult r;
  r.port = port;
  r.status = PreviewRestartStatus::Failed;
  r.failure = f;
  r.message = std::move(message);
  return r;
}

// Until the copier has written all an exited command wrote; a process it left in the
// background may hold the pipe open, so no longer than a grace.
boost::asio::awaitable<void> until_copied(std::shared_ptr<rt::Watch<bool>> copied) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [done, version] = copied->get();
  if (done) co_return;
  auto grace = rt::system_clock()->sleep(kCopyGrace);
  // The first of the two to finish cancels the other, so a pipe held open by a background process
  // costs 2 seconds at most.
  auto race = std::move(grace) || copied->changed(version);
  co_await std::move(race);
}

// The overload with an error code does not throw; a path that cannot be examined counts as
// missing.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// One restart in flight. The map entry, the running coroutine and each waiting caller share it, so
// the result outlives the entry that is erased just before it is published.
struct PreviewRestarter::Shared {
  rt::OnceCell<PreviewRestartResult> result;
};

// Coroutines take their state as parameters: a lambda's captures would die with the lambda.
boost::asio::awaitable<void> PreviewRestarter::scan_soon(std::shared_ptr<PreviewRestarter> me) {
  auto scan = rt::spawn_blocking([me] { return me->scan_once(); });
  co_await std::move(scan);
}

boost::asio::awaitable<void> PreviewRestarter::run_shared(std::shared_ptr<PreviewRestarter> me,
                                                          std::shared_ptr<Shared> shared, std::string session_id,
                                                          std::string owner, std::uint16_t port,
                                                          std::chrono::seconds wait, std::optional<Sensitive> guard) {
  // Removes the key however the restart ends, so a later request starts afresh. It goes before
  // the result is published: a waiter that asks again at once must not join the finished run.
  struct InflightDone {
    std::weak_ptr<PreviewRestarter> r;
    std::pair<std::string, std::uint16_t> key;
    void finish() {
      // The exchange empties the pointer, so the destructor does nothing after an explicit
      // finish(). A second erase could otherwise remove the entry of a newer restart with the same
      // key.
      if (auto p = std::exchange(r, {}).lock()) {
        std::lock_guard lock(p->inflight_m_);
        p->inflight_.erase(key);
      }
    }
    ~InflightDone() { finish(); }
  } done{me, {session_id, port}};
  // Stays the answer when run() throws; the exception ends here and the waiters still get a
  // result.
  PreviewRestartResult result = PreviewRestartResult::ended_unexpectedly(port);
  try {
    auto run = me->run(session_id, owner, port, wait, std::move(guard));
    result = co_await std::move(run);
  } catch (...) {
  }
  done.finish();
  shared->result.set(std::move(result));
}

RestartOptions RestartOptions::create(fs::path log_dir) {
  RestartOptions o;
  o.log_dir = std::move(log_dir);
  o.probe = std::make_shared<OsProbe>();
  return o;
}

PreviewRestarter::PreviewRestarter(RestartOptions options) : options_(std::move(options)), now_([] { return Clock::now(); }) {}

std::shared_ptr<PreviewRestarter> PreviewRestarter::create(RestartOptions options) {
  return std::make_shared<PreviewRestarter>(std::move(options));
}

LaunchHook PreviewRestarter::hook(std::string session_id, std::string owner) {
  // Held weakly, so a stored hook does not keep the restarter alive, and launches after its end
  // are ignored. The object must be owned by a shared_ptr, as create() makes it: otherwise this
  // pointer is empty and the hook tracks nothing.
  std::weak_ptr<PreviewRestarter> me = weak_from_this();
  return [me, session_id = std::move(session_id), owner = std::move(owner)](const ExecLaunch& launch) {
    if (auto r = me.lock()) r->track(launch, session_id, owner, false);
  };
}

void PreviewRestarter::track(const ExecLaunch& launch, const std::string& session_id, const std::string& owner,
                             bool restarted) {
  // Process id 0 names no launched child, so there is no group to follow.
  if (launch.pid == 0) return;
  {
    std::lock_guard lock(pending_m_);
    // At 512 entries the ended groups go first. If that frees nothing, the first entry in key
    // order makes room, which is the lowest process id and not necessarily the oldest launch.
    if (pending_.size() >= kMaxPending) {
      std::erase_if(pending_, [&](const auto& e) { return !options_.probe->group_alive(static_cast<std::int32_t>(e.first)); });
      if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    }
    pending_.insert_or_assign(launch.pid, Origin{launch, session_id, owner, restarted});
  }
  // The entry must be in the map before the flag is tested. The loop clears the flag before it
  // looks at pending_, so either this call starts a new loop or the ending one still sees the
  // entry.
  if (scan_scheduled_.exchange(true)) return;
  // Without a runtime nothing can carry the loop. The flag is put back so that a later launch made
  // on a runtime starts it, and that loop then covers this entry too.
  if (!rt::Runtime::current_if_any()) {
    scan_scheduled_ = false;
    return;
  }
  rt::spawn(scan_loop(weak_from_this(), options_.scan_interval));
}

boost::asio::awaitable<void> PreviewRestarter::scan_loop(std::weak_ptr<PreviewRestarter> weak,
                                                         std::chrono::milliseconds interval) {
  for (;;) {
    auto sleep = rt::system_clock()->sleep(interval);
    co_await std::move(sleep);
    // Locked only after the sleep and released at the end of each round, so an idle loop does not
    // keep the restarter alive and ends once it is gone.
    auto me = weak.lock();
    if (!me) co_return;
    bool live = false;
    try {
      auto scan = rt::spawn_blocking([me] { return me->scan_once(); });
      live = co_await std::move(scan);
    } catch (...) {
      // A scan that throws counts as finding nothing alive, yet the check below keeps the loop
      // going while pending_ has entries.
      live = false;
    }
    if (live) continue;
    // A track() that came after the scan's last look found the flag set and started no loop. So
    // the flag is cleared first and the map read second: if something is waiting, this loop claims
    // the flag again, unless a newer track() has already done so and started its own.
    me->scan_scheduled_ = false;
    {
      std::lock_guard lock(me->pending_m_);
      if (me->pending_.empty()) co_return;
    }
    if (me->scan_scheduled_.exchange(true)) co_return;
  }
}

// The caller must hold records_m_. Expired records go first, then the ones seen longest ago until
// max_records are left: with 12 records and a limit of 10, i takes the values 0 and 1, and the two
// oldest are erased.
void PreviewRestarter::prune_locked() {
  const auto now = now_();
  std::erase_if(records_, [&](const auto& e) { return now - e.second.seen_at > options_.record_ttl; });
  if (records_.size() <= options_.max_records) return;
  std::vector<std::pair<Clock::time_point, std::uint16_t>> by_age;
  for (const auto& [port, r] : records_) by_age.emplace_back(r.seen_at, port);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; i + options_.max_records < by_age.size(); ++i) records_.erase(by_age[i].second);
}

// Returns whether a tracked group was still alive, which is what keeps scan_loop() going. It
// matches against a copy of pending_, so the lock is not held through the slow listener and parent
// lookups.
bool PreviewRestarter::scan_once() {
  std::map<std::uint32_t, Origin> copy;
  {
    std::lock_guard lock(pending_m_);
    std::erase_if(pending_, [&](const auto& e) { return !options_.probe->group_alive(static_cast<std::int32_t>(e.first)); });
    copy = pending_;
  }
  // There is nothing to match, but records expire by time and are pruned all the same.
  if (copy.empty()) {
    std::lock_guard lock(records_m_);
    prune_locked();
    return false;
  }
  for (const Listener& l : options_.probe->listeners()) {
    // The privileged ports up to 1023 get no record, so a restart asked for one of them ends with
    // NoLaunchRecord unless it is already listening.
    if (l.port <= 1023) continue;
    // Tried in order: the listener's group, its own id, then its ancestors. If launch 500 starts
    // server 510 in its own group, pgid 500 matches at once; if the server moved to group 510, the
    // climb from its parent 500 still finds the launch.
    auto it = copy.find(l.pgid);
    if (it == copy.end()) it = copy.find(l.pid);
    if (it == copy.end()) {
      std::optional<std::uint32_t> id = l.ppid;
      // Ids below 2 end the climb, since process 1 adopts orphans and says nothing about who
      // launched them.
      for (int n = 0; n < kMaxAncestors && id && *id >= 2; ++n) {
        it = copy.find(*id);
        if (it != copy.end()) break;
        id = options_.probe->parent(*id);
      }
    }
    if (it == copy.end()) continue;
    const Origin& origin = it->second;
    {
      std::lock_guard lock(records_m_);
      auto rec = records_.find(l.port);
      // The same process from the same launch only has its age renewed. That spares the directory
      // lookup and the log line, and keeps a server that goes on listening from expiring.
      if (rec != records_.end() && rec->second.pid == l.pid && same_launch(rec->second.launch, origin.launch)) {
        rec->second.seen_at = now_();
        continue;
      }
    }
    // The directory is the listening process's own, which may differ from the one the command was
    // launched in; run() checks both. It is looked up before the lock is taken, so readers of the
    // records do not wait for it.
    LaunchRecord r{origin.session_id, origin.owner, origin.launch, options_.probe->cwd(l.pid), now_(), l.pid, l.port};
    logging::debug("local_exec", "preview launch recorded", {{"port", std::to_string(l.port)}, {"pid", std::to_string(l.pid)}});
    std::lock_guard lock(records_m_);
    records_.insert_or_assign(l.port, std::move(r));
  }
  std::lock_guard lock(records_m_);
  prune_locked();
  return true;
}

// Pruning first means an expired record is not handed out. The caller gets a copy, which stays
// valid when a scan replaces the entry.
std::optional<LaunchRecord> PreviewRestarter::record(std::uint16_t port) {
  std::lock_guard lock(records_m_);
  prune_locked();
  auto it = records_.find(port);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Drops all the session's records, tracked launches and running entries. With `kill`, the
// processes that restarts began are ended too, while commands known only through hook() are left
// running. Without it the owners stay in owners_, so a later call with `kill` can still end them.
void PreviewRestarter::forget_session(const std::string& session_id, bool kill) {
  {
    std::lock_guard lock(records_m_);
    std::erase_if(records_, [&](const auto& e) { return e.second.session_id == session_id; });
  }
  std::vector<std::uint32_t> restarted;
  {
    // The ids are gathered before the erase below, because afterwards nothing in pending_ tells
    // which processes came from a restart.
    std::lock_guard lock(pending_m_);
    for (const auto& [pid, o] : pending_) {
      if (o.session_id == session_id && o.restarted) restarted.push_back(pid);
    }
    std::erase_if(pending_, [&](const auto& e) { return e.second.session_id == session_id; });
  }
  std::vector<std::shared_ptr<proc::Owner>> owners;
  {
    std::lock_guard lock(running_m_);
    std::erase_if(running_, [&](const auto& e) { return e.second.session_id == session_id; });
    if (kill) {
      auto [from, to] = owners_.equal_range(session_id);
      for (auto it = from; it != to; ++it) owners.push_back(it->second);
      owners_.erase(from, to);
    }
  }
  if (!kill) return;
  // Whatever the restarts started, also what left their groups: SIGTERM, then SIGKILL after
  // the grace of a job's kill.
  for (auto& o : owners) rt::spawn(proc::terminate(std::move(o), std::nullopt, std::chrono::seconds(3)));
  for (std::uint32_t pid : restarted) {
    // The ids were gathered earlier, so the group is asked about again and one that has ended
    // meanwhile gets no signal.
    if (options_.probe->group_alive(static_cast<std::int32_t>(pid))) platform::signal_group(static_cast<std::int32_t>(pid), false);
  }
}

// Forgets launches and ports only. running_ and owners_ stay, so an earlier restart still blocks a
// second one on its port and can still be ended through forget_session().
void PreviewRestarter::clear() {
  {
    std::lock_guard lock(records_m_);
    records_.clear();
  }
  std::lock_guard lock(pending_m_);
  pending_.clear();
}

std::size_t PreviewRestarter::pending_count() {
  std::lock_guard lock(pending_m_);
  return pending_.size();
}

// An entry lasts until its watcher sees the process exit, its session is forgotten or a later
// restart of the port replaces it.
std::optional<Running> PreviewRestarter::running(std::uint16_t port) {
  std::lock_guard lock(running_m_);
  auto it = running_.find(port);
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

// Refusals come back as failed results. The checks stand before open_log(), which empties the
// file, so a restart refused by them leaves the log of the previous run as it was.
boost::asio::awaitable<PreviewRestartResult> PreviewRestarter::run(std::string session_id, std::string owner,
                                                                   std::uint16_t port, std::chrono::seconds wait,
                                                                   std::optional<Sensitive> guard) {
  // Keeps the object alive across the suspensions below, since the body goes on using its members
  // after each of them.
  auto me = shared_from_this();
  auto probe = options_.probe;
  // The probe is captured by shared pointer and the port by value, so the call on the pool does
  // not depend on this coroutine still existing.
  auto listening = [probe, port] { return rt::spawn_blocking([probe, port] { return probe->listening(port); }); };
  {
    auto first = listening();
    if (co_await std::move(first)) {
      PreviewRestartResult r;
      r.port = port;
      r.status = PreviewRestartStatus::AlreadyRunning;
      co_return r;
    }
  }
  auto rec = record(port);
  if (!rec) {
    co_return failed(port, PreviewRestartFailure::NoLaunchRecord,
                     "No launch record for port " + std::to_string(port) + " on this computer");
  }
  // Both must match: another owner within the same session is refused as well.
  if (rec->session_id != session_id || rec->owner != owner) {
    co_return failed(port, PreviewRestartFailure::SessionMismatch,
                     "Port " + std::to_string(port) + " was started by another session");
  }
  const std::string launch_cwd = rec->launch.cwd.string();
  // The second directory is unset when the probe could not read it, and is then not checked.
  for (const std::optional<std::string>& dir : {std::optional<std::string>(launch_cwd), rec->cwd}) {
    if (dir && !is_dir(*dir)) {
      co_return failed(port, PreviewRestartFailure::CwdMissing, "The working directory " + *dir + " no longer exists");
    }
  }
  {
    std::lock_guard lock(running_m_);
    auto it = running_.find(port);
    // A server that is slow to open its port is not started twice. An entry whose process has
    // ended does not stand in the way and is replaced further down.
    if (it != running_.end() && it->second.alive()) {
      co_return failed(port, PreviewRestartFailure::NotListening,
                       "The previous restart (pid " + std::to_string(it->second.pid) + ") is still running but port " +
                           std::to_string(port) + " isn't listening yet");
    }
  }
  const ExecLaunch& launch = rec->launch;
  // Having run once is not enough: the recorded text is put to the rules again at each restart.
  if (deny::denied(launch.command) || exec::agent_cli_command(launch.command)) {
    co_return failed(port, PreviewRestartFailure::SpawnFailed, "The command is blocked by the local rules on this computer");
  }
  if (launch.sensitive) {
    co_return failed(port, PreviewRestartFailure::SpawnFailed,
                     "The command touches a sensitive location on this computer and needs confirmation each time, so "
                     "it isn't restarted automatically");
  }
  // A read-only command runs again as it first ran: in the sandbox, under the policy now.
  std::optional<ReadOnlySandbox> sandbox;
  if (launch.read_only) {
    // Choosing the sandbox needs the guard, so without one a read-only command is refused rather
    // than started.
    if (!guard) {
      co_return failed(port, PreviewRestartFailure::SpawnFailed, "The command is blocked by the local rules on this computer");
    }
    // The sandbox's first use runs its probe to the end.
    auto choosing = rt::spawn_blocking([guard = *guard] { return exec::sandbox_under(guard, {}); });
    sandbox = co_await std::move(choosing);
  }
  const fs::path log = options_.log_dir / (std::to_string(port) + ".log");
  auto fds = preview_restart::open_log(options_.log_dir, log);
  if (!fds) {
    co_return failed(port, PreviewRestartFailure::SpawnFailed,
                     "Failed to prepare the output file (" + exec::io_kind(fds.error()) + ")");
  }
  // Owned from here on, so each early return below closes both descriptors.
  posix::UniqueFd log_fd(fds->out), spare(fds->err);
  // Both streams into one pipe that the helper copies into the log, held to its bound.
  int ends[2];
  // Both ends close on exec. Another child started at the same time would otherwise inherit the
  // write end, and the reader would not see the end of the output while that child lives.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    co_return failed(port, PreviewRestartFailure::SpawnFailed,
                     "Failed to prepare the output file (" +
                         exec::io_kind(std::error_code(errno, std::system_category())) + ")");
  }
  posix::UniqueFd out_r(ends[0]), out_w(ends[1]);

  // The command: the recorded shell, directory and environment (nothing inherited).
  proc::Command command;
  command.program = launch.shell;
  EnvPairs env = launch.env;
  if (shell::is_powershell(launch.shell)) {
    command.args = shell::powershell_args();
    // PowerShell gets the command and its directory through the environment, not as arguments the
    // way the other shells do.
    env.emplace_back("__ZV_CMD", launch.command);
    env.emplace_back("__ZV_CWD", launch_cwd);
    // Never read: named in the helper's own folder, where the sandbox cannot write it either;
    // without that folder the wrapper writes nowhere, as a command's does.
    const auto own = private_dir::root();
    env.emplace_back("__ZV_CWD_FILE",
                     own ? (*own / ("zv-preview-cwd-" + random_id::uuid_hex())).string() : std::string("/dev/null"));
  } else {
    command.args = {"-lc", std::string(kScript), "zv", launch_cwd, launch.command};
  }
  command.env_clear = true;
  command.env_set = std::move(env);
  command.cwd = launch_cwd;
  command.in = proc::Stdio::Null;
  command.out = proc::Stdio::Fd;
  // The descriptor is only borrowed as a number, so out_w must stay open until the spawn has
  // finished.
  command.out_fd = out_w.get();
  command.err = proc::Stdio::Fd;
  command.err_fd = out_w.get();
  // Shared between the command and owners_, so forget_session() can end what this restart started
  // long after run() has returned.
  auto runs = proc::Owner::create();
  command.owner = runs;
  // In its session's temporary folder again while the session lasts; after it, the host's.
  std::optional<sandbox::SessionTemp> kept_temp;
  if (sandbox) {
    std::error_code ec;
    if (launch.temp && fs::is_directory(launch.temp->folder, ec)) kept_temp = launch.temp;
  }
  // The sandbox's wrapping may make its empty file, a start forks and waits for the exec, and
  // the ledger's entry is a file written: all of it on the pool.
  using Started = std::pair<proc::Child, pgroup::Tracked>;
  // The closure owns its command, sandbox and folder, so the pointer given to wrap() refers to its
  // own copy and does not depend on this coroutine's frame.
  auto starting = rt::spawn_blocking(
      [command = std::move(command), sandbox, kept_temp]() mutable -> std::expected<Started, std::error_code> {
        if (sandbox) sandbox->wrap(command, {}, kept_temp ? &*kept_temp : nullptr);
        auto child = proc::Child::spawn(command);
        if (!child) return std::unexpected(child.error());
        // Recorded like the first run, so a later helper run ends it should this one be killed.
        pgroup::Tracked tracked = pgroup::track(static_cast<std::uint32_t>(child->pid()));
        return Started{std::move(*child), std::move(tracked)};
      });
  auto spawned = co_await std::move(starting);
  // The child has its own write end by now. While this one stayed open, copy_log() would never
  // reach the end of the pipe, even after the command had exited.
  out_w = posix::UniqueFd();
  if (!spawned) {
    co_return failed(port, PreviewRestartFailure::SpawnFailed, "Failed to start the login shell: " + spawned.error().message());
  }
  auto started = &spawned->first;
  pgroup::Tracked record = std::move(spawned->second);
  const auto pid = static_cast<std::uint32_t>(started->pid());
  auto copied = std::make_shared<rt::Watch<bool>>(false);
  // The copier owns the pipe's read end and the log, and runs apart from run(): the log goes on
  // filling after the result has been returned.
  rt::spawn(preview_restart::copy_log(std::make_unique<proc::ReadPipe>(out_r.release()), std::move(log_fd),
                                      options_.log_cap, copied));
  ExecLaunch again = launch;
  again.pid = pid;
  // Tracked under its new process id, so a scan ties the port to this run, and marked as
  // restarted, which is how forget_session() picks it out.
  track(again, session_id, owner, true);
  auto exit = std::make_shared<rt::Watch<std::optional<std::int32_t>>>();
  {
    std::lock_guard lock(running_m_);
    running_.insert_or_assign(port, Running{session_id, exit, pid});
    owners_.emplace(session_id, runs);
  }
  // The watcher: a plain thread for the life of the server, so no pool thread is held. The
  // server may outlive the runtime: the child the thread keeps refers to nothing of it.
  started->leave_runtime();
  std::weak_ptr<PreviewRestarter> weak = me;
  std::thread([weak, exit, child = std::move(*started), port, pid, record = std::move(record)]() mutable {
    const proc::ExitStatus status = child.wait_blocking();
    // Once the process has been waited for, its id may be given to an unrelated one, so the ledger
    // entry must not stay.
    record.remove();
    // A status that yields no exit code is passed on as -1, which the polling loop treats like any
    // other non-zero exit.
    exit->set(platform::exit_code(status.raw).value_or(-1));
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->running_m_);
      auto it = r->running_.find(port);
      // Only its own entry is erased. If process 700 has ended and a new restart has already put
      // 812 under this port, the ids differ and the newer entry stays.
      if (it != r->running_.end() && it->second.pid == pid) r->running_.erase(it);
    }
  }).detach();
  logging::info("local_exec", "preview restart: spawned", {{"port", std::to_string(port)}, {"pid", std::to_string(pid)}});

  // Counted from after the spawn, so time spent choosing the sandbox or starting the shell does
  // not shorten the wait.
  const auto deadline = Clock::now() + wait;
  // The log's read and close wait on the disk: on the blocking pool.
  auto tail = [&] { return rt::spawn_blocking([log, env = launch.env] { return preview_restart::output_tail(log, env); }); };
  std::uint64_t seen = 0;
  for (;;) {
    {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [value, version] = exit->get();
      seen = version;
      auto pause = rt::system_clock()->sleep(options_.poll_interval);
      // Once the exit is known there is nothing left to race against, so the pause is taken in
      // full; before that, an exit cuts it short.
      if (value) {
        co_await std::move(pause);
      } else {
        auto race = std::move(pause) || exit->changed(seen);
        co_await std::move(race);
      }
    }
    // Only a non-zero exit ends the wait here. Code 0 may come from a command that left its server
    // in the background, so polling goes on. As the exit is looked at before the port, a failed
    // command is reported as failed even if something is listening by then.
    if (auto code = exit->value(); code && *code != 0) {
      auto copy = until_copied(copied);
      co_await std::move(copy);
      auto reading = tail();
      std::string text = co_await std::move(reading);
      // Shells exit with 126 for a command they found but could not execute and with 127 for one
      // they did not find, so these count as a failed start. The code then appears in the message
      // only, not in exit_code.
      if (*code == 126 || *code == 127) {
        co_return PreviewRestartResult::with_tail(
            failed(port, PreviewRestartFailure::SpawnFailed,
                   "Failed to start the command (exit code " + std::to_string(*code) + ": not found or not executable)"),
            std::move(text));
      }
      auto r = failed(port, PreviewRestartFailure::ExitNonzero,
                      "The command exited with code " + std::to_string(*code) + " before port " + std::to_string(port) +
                          " was listening");
      r.exit_code = *code;
      co_return PreviewRestartResult::with_tail(std::move(r), std::move(text));
    }
    auto check = listening();
    if (co_await std::move(check)) {
      // Not waited for: the result goes out at once, while this extra scan renews the port's
      // record without waiting for the loop's next round.
      rt::spawn(scan_soon(me));
      PreviewRestartResult r;
      r.port = port;
      r.status = PreviewRestartStatus::Started;
      if (pid != 0) r.pid = pid;
      co_return r;
    }
    // Tested after the port, so even the shortest wait includes one look at it, and a server that
    // came up during the last pause still counts as started.
    if (Clock::now() >= deadline) {
      const bool exited0 = exit->value().has_value();
      // While the process runs, its pipe stays open and the copy cannot finish, so only the output
      // of an exited command is waited for.
      if (exited0) {
        auto copy = until_copied(copied);
        co_await std::move(copy);
      }
      auto reading = tail();
      std::string text = co_await std::move(reading);
      co_return PreviewRestartResult::with_tail(
          failed(port, PreviewRestartFailure::NotListening,
                 "Port " + std::to_string(port) + " didn't start listening within " + std::to_string(wait.count()) +
                     " seconds; " + (exited0 ? "the command exited with code 0" : "the process is still running")),
          std::move(text));
    }
  }
}

// The first caller for a session and port starts the run; those who come while it is in flight get
// the same result, and the first caller's wait applies to all of them. The run is spawned on its
// own, not awaited as part of the first caller's coroutine.
boost::asio::awaitable<PreviewRestartResult> PreviewRestarter::restart(std::string session_id, std::string owner,
                                                                       std::uint16_t port, std::chrono::seconds wait,
                                                                       std::optional<Sensitive> guard) {
  std::shared_ptr<Shared> shared;
  bool mine = false;
  {
    std::lock_guard lock(inflight_m_);
    // Indexing creates an empty slot for a new key, so a null slot means that no restart is in
    // flight for it.
    auto& slot = inflight_[{session_id, port}];
    if (!slot) {
      slot = std::make_shared<Shared>();
      mine = true;
    }
    shared = slot;
  }
  if (mine) rt::spawn(run_shared(shared_from_this(), shared, session_id, owner, port, wait, std::move(guard)));
  auto waiting = shared->result.wait();
  // The pointer leads into the shared state, which the local `shared` keeps alive until the result
  // has been copied out.
  const PreviewRestartResult* r = co_await std::move(waiting);
  co_return *r;
}

}  // namespace local_exec

namespace preview_restart {

// Without a value the wait is 30 seconds; otherwise it is held between 5 and 45, so 2 becomes 5,
// 20 stays and 90 becomes 45.
std::chrono::seconds clamp_wait(std::optional<std::int64_t> wait_seconds) {
  if (!wait_seconds) return std::chrono::seconds(30);
  return std::chrono::seconds(std::clamp<std::int64_t>(*wait_seconds, 5, 45));
}

// On success the caller owns both descriptors and must close them; on failure none is left open.
std::expected<LogFds, std::error_code> open_log(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  // Set explicitly, because a folder that already existed keeps its old mode and a new one gets a
  // mode that depends on the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Read and write: the copy that holds the log to its bound reads back what it keeps. A command
  // may have put a link or a FIFO at the name: only a regular file of the name itself is opened,
  // without waiting, and only that is emptied.
  int out = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (out < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st{};
  std::error_code e;
  // Asked of the descriptor and not of the path, so the file that is checked is the very one that
  // is emptied, even if the name is changed in between.
  if (::fstat(out, &st) != 0) {
    e = std::error_code(errno, std::system_category());
  } else if (!S_ISREG(st.st_mode)) {
    e = posix::not_regular();
  } else if (::ftruncate(out, 0) != 0) {
    e = std::error_code(errno, std::system_category());
  }
  if (e) {
    ::close(out);
    return std::unexpected(e);
  }
  // A duplicate made with plain dup() would lose the close-on-exec flag and leak into children.
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (err < 0) {
    auto e = std::error_code(errno, std::system_category());
    ::close(out);
    return std::unexpected(e);
  }
  return LogFds{out, err};
}

boost::asio::awaitable<void> copy_log(std::unique_ptr<proc::ReadPipe> pipe, posix::UniqueFd file, std::size_t cap,
                                      std::shared_ptr<rt::Watch<bool>> copied) {
  // Set however the copy ends, also when the runtime drops it.
  struct Done {
    std::shared_ptr<rt::Watch<bool>> w;
    ~Done() { w->set(true); }
  } done{std::move(copied)};
  std::vector<char> buf(16'384);
  off_t size = 0;
  const off_t keep = static_cast<off_t>(cap);
  // A log that cannot be written any more is given up, never the server: its output is still
  // read, so it does not stop on a full pipe.
  bool writing = true;
  for (;;) {
    auto read = pipe->read_some(buf.data(), buf.size());
    auto n = co_await std::move(read);
    // Zero bytes mean that every holder of the write end has closed it; a read error ends the copy
    // in the same way.
    if (!n || *n == 0) break;
    if (!writing) continue;
    // Written at an explicit offset, so the descriptor's own position plays no part. A short write
    // counts as a failure and stops further writing.
    writing = ::pwrite(file.get(), buf.data(), *n, size) == static_cast<ssize_t>(*n);
    size += static_cast<off_t>(*n);
    if (!writing || size <= 2 * keep) continue;
    // Past twice the bound: only about the last `cap` bytes stay, as with a job's output.
    std::string last(cap, '\0');
    // With a cap of 100 and 210 bytes written, bytes 110 to 209 are read back, the file is emptied
    // and they are written at 0, leaving a size of 100. The read comes first in the chain, so if
    // it falls short the file is not truncated.
    writing = ::pread(file.get(), last.data(), cap, size - keep) == keep && ::ftruncate(file.get(), 0) == 0 &&
              ::pwrite(file.get(), last.data(), cap, 0) == keep;
    size = keep;
  }
}

// Matches without regard to ASCII case and anywhere in the name: "api_key" counts, and so do
// "MONKEY" and "AUTHOR". It leans towards hiding too much.
bool is_secret_name(std::string_view name) {
  std::string up(name);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view w : {"KEY", "TOKEN", "SECRET", "PASSW", "CREDENTIAL", "AUTH", "COOKIE"}) {
    if (up.find(w) != std::string::npos) return true;
  }
  return false;
}

// Gives an empty text when the log cannot be opened, is empty or is read short, for instance
// because copy_log() has just shrunk it; with_tail() then leaves the field unset.
std::string output_tail(const fs::path& file, const local_exec::EnvPairs& env) {
  auto opened = posix::open_regular(file);
  if (!opened || opened->st.st_size <= 0) return {};
  const off_t size = opened->st.st_size;
  // Takes at most the last 2048 bytes: for a log of 5000 the read starts at offset 2952.
  const std::size_t n = static_cast<std::size_t>(std::min<off_t>(size, 2048));
  std::string bytes(n, '\0');
  if (::pread(opened->fd.get(), bytes.data(), n, size - static_cast<off_t>(n)) != static_cast<ssize_t>(n)) return {};
  // The cut may fall inside a UTF-8 character. Leading continuation bytes are skipped, so a
  // three-byte character cut after its first byte loses its other two instead of showing up as
  // replacement characters.
  std::size_t skip = 0;
  while (skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  const std::string text = unicode::utf8_lossy(std::string_view(bytes).substr(skip));
  std::vector<std::string> secrets;
  // A command may print its own environment, so the values of variables with secret-looking names
  // are given to the redactor to be hidden in the tail.
  for (const auto& [k, v] : env) {
    if (is_secret_name(k)) secrets.push_back(v);
  }
  return zv_redact::Redactor(secrets).redact_str(text);
}

}  // namespace preview_restart
