// The context in which one cloud session's operations run here: login shell, filtered
// environment, limits, roots, the working directory commands follow, background jobs, read
// grants, project root and hooks. Shared by the session's request tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "local_exec/exec/archive_resolver.h"
#include "local_exec/exec/leftovers.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec_limits.h"
#include "local_exec/policy/roots.h"
#include "local_exec/sandbox/sandbox.h"
#include "pgroup/ledger.h"
#include "platform/private_dir.h"
#include "proc/child.h"
#include "rt/mutex.h"

namespace rt {
class Clock;
}

namespace local_exec {

struct Bg;
class OutputBudget;

// A command's shell once started: the child (owned by `child.owner()`), its group's entry in
// the ledger and the file it writes its last directory to.
struct StartedShell {
  proc::Child child;
  pgroup::Tracked record;
  std::optional<private_dir::HeldFile> cwd_file;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What the launch hook hears of every process the executor starts.
struct ExecLaunch {
  std::string shell;
  std::string command;
  std::filesystem::path cwd;
  EnvPairs env;
  std::uint32_t pid = 0;  // also the process group id
  bool sensitive = false;
  bool read_only = false;  // it ran in the read-only sandbox
  std::optional<sandbox::SessionTemp> temp;  // then its session's temporary folder
};

using LaunchHook = std::function<void(const ExecLaunch&)>;
using BgExitHook = std::function<void(const std::string& job_id, std::optional<std::int32_t> exit_code)>;

class Executor : public RootsHolder, public std::enable_shared_from_this<Executor> {
 public:
  // `env` goes through the environment filter; cwd and workdir start at the first root.
  static std::shared_ptr<Executor> create(Roots roots, std::string shell, const EnvPairs& env, ExecLimits limits);
  ~Executor() override;

  // Builder steps, before the executor is shared. A folder outside the roots (or one that
  // cannot be made canonical) changes nothing.
  Executor& with_cwd(const std::filesystem::path& path);
  Executor& with_project_root(const std::filesystem::path& path);
  // Timers of job kills; the real clock unless a test gives one.
  Executor& with_clock(std::shared_ptr<rt::Clock> clock);

  const std::string& shell() const { return shell_; }
  const EnvPairs& env() const { return env_; }
  const ExecLimits& limits() const { return limits_; }

  Roots roots() const override;
  void set_roots(Roots roots) override;
  std::filesystem::path cwd() const;
  std::filesystem::path workdir() const;
  std::optional<std::filesystem::path> project_root() const;
  std::vector<std::filesystem::path> read_grants() const;

  // Follows the directory a command ended in; returns the note for its stderr ("" or
  // "\n工作目录已重置为 {first root}").
  std::string update_cwd(std::string_view text);
  // A fresh "zv-exec-cwd-{pid}-{uuid}-{n}", made empty in the helper's private folder and held
  // open; the wrapper writes it, the helper reads it back through the descriptor. Nothing when
  // the private folder cannot be had: the command then writes its directory nowhere.
  std::optional<private_dir::HeldFile> cwd_file();
  // The temporary folder of the session's read-only commands, standing at /tmp, /var/tmp and
  // TMPDIR inside their sandboxes: "sessions/{uuid}" in the helper's private folder (mode 0700),
  // made by hold_temp(), with a space of `temp_bytes` that holds what they write from one
  // command to the next; without a space each command gets a bounded one of its own. With it
  // what stays in sight below those paths: the roots, the read grants, `cwd`, HOME, the shell
  // and the folders of PATH.
  sandbox::SessionTemp session_temp(const std::filesystem::path& cwd) const;
  // Makes the folder and its space before a read-only command, anew when the folder stopped
  // being one of ours closed to others or the space's holder is gone; nothing once the session
  // has ended.
  boost::asio::awaitable<void> hold_temp();
  void grant_read(const std::filesystem::path& path);
  void clear_read_grants();

  void set_archive_resolver(std::shared_ptr<const ArchiveResolver> resolver);
  std::shared_ptr<const ArchiveResolver> archive_resolver() const;
  void set_launch_hook(std::shared_ptr<const LaunchHook> hook);
  void set_bg_exit_hook(std::shared_ptr<const BgExitHook> hook);

  // Reports one started process to the launch hook (nothing without a hook or a pid).
  void launched(std::optional<std::uint32_t> pid, const std::string& command, const std::filesystem::path& cwd,
                bool read_only = false);

  // The process description of one command: the login shell (inside bubblewrap with a
  // sandbox) with its wrapper, the executor's environment only, stdin empty, stdout and stderr
  // piped, a process group of its own.
  proc::Command command(const std::string& command, const std::filesystem::path& cwd,
                        const std::filesystem::path& cwd_file,
                        const std::optional<ReadOnlySandbox>& sandbox) const;

  // Starts `command` in `cwd` under an owner of its own: the directory file made, the shell
  // forked and exec'd, its group recorded. Each step may wait on the disk or on the exec: the
  // event loop runs it on the blocking pool.
  std::expected<StartedShell, std::error_code> start_shell(const std::string& command, const std::filesystem::path& cwd,
                                                           const std::optional<ReadOnlySandbox>& sandbox);

  // What a command left running when its shell exited on its own: the session's from now on,
  // ended with the session's background (kill_all_background) or with the executor.
  void keep_leftovers(std::shared_ptr<proc::Owner> owner) { leftovers_.keep(std::move(owner)); }

  // Background jobs. exec_background starts the shell where it is called (a thread that may
  // block); background_started makes a job of a shell started on the blocking pool.
  std::expected<json::Object, OpError> exec_background(const std::string& command,
                                                       const std::optional<ReadOnlySandbox>& sandbox);
  std::expected<json::Object, OpError> background_started(const std::string& command, const std::filesystem::path& cwd,
                                                          bool read_only,
                                                          std::expected<StartedShell, std::error_code> started);
  std::expected<json::Object, OpError> bash_output(const json::Value& args);
  std::expected<json::Object, OpError> kill_shell(const json::Value& args);
  std::size_t running_background() const;
  // Every job, and what the session's commands left running.
  void kill_all_background();
  // The session is over: its background goes, then its temporary folder and space.
  void end_session();

 private:
  Executor(Roots roots, std::string shell, EnvPairs env, ExecLimits limits);
  std::shared_ptr<Bg> find_job(const std::string& id) const;
  void kill_job(const std::shared_ptr<Bg>& job);
  // Ends the space and removes the folder; no new one is made after.
  void drop_temp();

  const std::string shell_;
  const EnvPairs env_;
  const ExecLimits limits_;
  std::shared_ptr<rt::Clock> clock_;

  mutable std::mutex roots_m_;
  Roots roots_;
  mutable std::mutex cwd_m_;
  std::filesystem::path cwd_;
  mutable std::mutex workdir_m_;
  std::filesystem::path workdir_;
  mutable std::mutex jobs_m_;
  std::map<std::string, std::shared_ptr<Bg>> jobs_;
  const std::shared_ptr<OutputBudget> output_budget_;  // what all the jobs hold, together
  std::atomic<std::uint64_t> next_job_{0};
  Leftovers leftovers_;
  std::atomic<std::uint64_t> next_cwd_file_{0};
  rt::Mutex temp_start_;  // one holder start at a time
  mutable std::mutex temp_m_;
  std::optional<std::filesystem::path> temp_;
  std::shared_ptr<sandbox::SessionSpace> space_;
  bool ended_ = false;
  mutable std::mutex hooks_m_;
  std::shared_ptr<const ArchiveResolver> archive_resolver_;
  std::shared_ptr<const LaunchHook> launch_hook_;
  std::shared_ptr<const BgExitHook> bg_exit_hook_;
  mutable std::mutex grants_m_;
  std::vector<std::filesystem::path> read_grants_;
  mutable std::mutex project_m_;
  std::optional<std::filesystem::path> project_root_;
};

}  // namespace local_exec

namespace exec {

// The environment filter: drops agent, maker and secret-like names (compared upper-cased).
local_exec::EnvPairs filter_env(const local_exec::EnvPairs& env);
// A name the filter withholds from commands: an agent's or this helper's, or one that looks secret.
bool withheld_name(std::string_view name);

// This process's environment, in the order the system lists it.
local_exec::EnvPairs process_env();

}  // namespace exec
