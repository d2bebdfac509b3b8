// The local exec service: the one object through which the helper decides whether and where
// cloud sessions run their tools here, holds their exec channels and keeps their liveness.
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
#include "local_exec/policy/sensitive.h"
#include "local_exec/channel/channel_session.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/channel/remote.h"
#include "local_exec/exec/archive_resolver.h"
#include "local_exec/exec_limits.h"
#include "local_exec/folders/grant.h"
#include "local_exec/info_cache.h"
#include "local_exec/session/liveness.h"
#include "local_exec/local_exec_error.h"
#include "local_exec/exec_views.h"
#include "local_exec/folders/grants.h"
#include "local_exec/m3_hook.h"
#include "local_exec/folders/need_folder.h"
#include "local_exec/session/session_events.h"
#include "local_exec/session/session_info.h"
#include "local_exec/session/standbys.h"
#include "local_exec/desktop_starts.h"
#include "local_exec/listed_states.h"
#include "local_exec/discovery/discovery_host.h"
#include "rt/cancel.h"
#include "rt/queue.h"

namespace zorvick {
class Zorvick;
}
namespace devices {
class Devices;
}
namespace store {
class SharedStore;
class Store;
}
namespace discovery {
struct ExecSessionRef;
}

namespace local_exec {

class ExecRecords;
class ExecSession;
class Executor;
class PreviewRestarter;
class RootsHolder;
class SessionPolicy;

struct LocalExecOptions {
  std::filesystem::path home;
  std::string shell;
  std::string helper_version;
  channel::ChannelOptions channel;
  std::chrono::milliseconds detach_grace = std::chrono::seconds(600);
  std::chrono::milliseconds session_info_ttl = std::chrono::seconds(900);
  std::chrono::milliseconds need_folder_ttl = std::chrono::seconds(300);
  std::chrono::milliseconds spare_wait = std::chrono::seconds(600);
  std::uint64_t resume_parallel = 4;
  std::chrono::milliseconds resume_pace = std::chrono::seconds(2);
  ExecLimits executor;
  std::uint64_t stale_after_ms = 1'800'000;
  bool standby = true;
  // The log folder of the preview restarter; "zv-preview-logs" in the temporary folder when absent.
  std::optional<std::filesystem::path> preview_restart;

  // HOME and ZV_LOCAL_EXEC_STANDBY are read at the moment of the call.
  static LocalExecOptions defaults();
};

// One entry of the table of active sessions.
struct Active {
  std::vector<std::string> roots;
  std::shared_ptr<channel::ChannelSession> session;
  std::shared_ptr<RootsHolder> executor;  // may be empty
  rt::CancelToken token;
  Scope scope = Scope::Project;
  bool dispatch = false;  // a machine-level channel
  // The session behind the channel's view of it, when it is one of ours (status, going away).
  std::shared_ptr<ExecSession> exec;
  // The session's policy hook, which gains M3's desktop route when M3 comes later.
  std::shared_ptr<SessionPolicy> policy;
};

// Where a project's folder was found, or why not.
struct ProjectFolderLookup {
  std::optional<std::filesystem::path> folder;
  bool lookup_failed = false;   // a server listing failed
  bool folder_missing = false;  // something was on record, but no existing folder
};

class McpSessionGuard;

// Makes a session's MCP host over its resolver and its session's guard (none for a session that
// is not one of ours).
using McpHostFactory = std::function<std::shared_ptr<channel::McpPort>(
    const std::string& session_id, std::shared_ptr<McpResolver>, std::shared_ptr<McpSessionGuard>)>;

class LocalExec : public M3Target,
                  public LiveSessions,
                  public discovery::ExecSide,
                  public std::enable_shared_from_this<LocalExec> {
 public:
  // The service over the shared server client, device registry and store. With `spawn_tasks`
  // (the helper's runtime is running) the credentials task starts: each new sign-in wakes the
  // channels that wait to reconnect.
  static std::shared_ptr<LocalExec> create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                           std::shared_ptr<devices::Devices> devices,
                                           std::shared_ptr<store::SharedStore> store, std::filesystem::path chats_dir,
                                           LocalExecOptions options, bool spawn_tasks = true);
  ~LocalExec() override;

  const LocalExecOptions& options() const { return options_; }
  const std::shared_ptr<channel::ExecRemote>& remote() const { return remote_; }
  const std::shared_ptr<channel::RolesTable>& listed_roles() const { return roles_; }
  const std::shared_ptr<zorvick::Zorvick>& zorvick() const { return zorvick_; }
  const std::shared_ptr<store::SharedStore>& store() const { return store_; }
  const std::filesystem::path& chats_dir() const { return chats_dir_; }
  // Replaces the shared remote (tests open channels against their own remote).
  void set_remote(std::shared_ptr<channel::ExecRemote> remote) { remote_ = std::move(remote); }

  // Desktop events; replaces (and drops) an earlier sender.
  void set_events(std::optional<rt::Sender<SessionEvent>> sender);
  void send_event(SessionEvent event);
  void set_exec_records(std::shared_ptr<ExecRecords> records) override;
  std::shared_ptr<ExecRecords> exec_records();
  // Gives a session serving "exec" or "dispatch" its exec-record recorder, when a queue is
  // installed.
  void attach_recorder(ExecSession& session, const std::vector<std::string>& roles);

  // "~"-shortened texts of the paths.
  std::vector<std::string> display(const std::vector<std::filesystem::path>& paths) const;

  // The exec switch of this computer: unknown until the policy is first read.
  std::optional<bool> exec_enabled() const;
  void set_exec_enabled(bool on);
  void notify_exec_disabled(const std::string& session_id);

  // The active table.
  std::optional<Active> active(const std::string& session_id) const;
  std::vector<std::string> active_ids() const override;
  std::optional<PolicyOffer> offer_policy(const std::string& session_id, const ExecPolicy& policy) override;
  bool stop_session(const std::string& session_id, const std::string& reason) override;
  std::optional<std::filesystem::path> log_dir() const override { return options_.channel.log_dir; }
  // Inserts the entry; the token of an entry it replaces is cancelled, so no channel task is
  // left that no stop reaches. With `epoch`, only while no stop_all_with came since it was
  // taken (stops()); false when refused.
  bool insert_active(const std::string& session_id, Active entry, std::optional<std::uint64_t> epoch = std::nullopt);
  // Removes and stops the session's channel (see the stop rules); gives its session.
  std::shared_ptr<channel::ChannelSession> stop_active(const std::string& session_id, bool kill_background,
                                                       const std::string& reason);
  // Sign-out and shutdown: the file-request poller, the need-folder cache, the standby
  // connections and every session stop; background jobs are killed.
  void stop_all_with(const std::string& reason);
  // Counts stop_all_with calls: a start begun under one count is not installed under another,
  // so nothing begun before a sign-out runs after it.
  std::uint64_t stops() const;
  // Wakes the offline channels ("user": all of them; otherwise those offline for "network" or
  // "signed_out"); gives how many.
  std::size_t kick_all(const std::string& why);
  // The file-request poller's slot: its token, cancelled by stop_files.
  void set_files_token(std::optional<rt::CancelToken> token);
  void stop_files();

  // Liveness.
  // The listing time in memory and as the grant's last activity (a store write).
  void note_listed(const std::string& session_id, std::optional<std::int64_t> listed_ms);
  void remember_listed(const std::string& session_id, std::int64_t listed_ms);
  std::optional<std::int64_t> listed_at(const std::string& session_id) const;
  // The grant writes below run on the blocking pool, each a synced write of the store.
  boost::asio::awaitable<void> touch_active(std::string session_id);
  std::optional<std::string> resume_skip(const std::string& session_id, std::int64_t now_ms);
  boost::asio::awaitable<void> mark_dead(std::string session_id, std::string reason);
  boost::asio::awaitable<void> revive(std::string session_id);
  boost::asio::awaitable<void> on_channel_end(std::string session_id, std::string reason);
  std::optional<Grant> grant(const std::string& session_id);

  // Session info: from the cache (flag true) or the server (flag false).
  boost::asio::awaitable<std::expected<std::pair<SessionInfo, bool>, LocalExecError>> session_info(
      std::string session_id);
  void forget_session_info(const std::string& session_id);
  InfoCache& info_cache() { return info_cache_; }

  // M3.
  void set_m3(std::optional<M3Hook> hook) override;
  void start_discovery() override;
  // How sessions get their MCP host; without one sessions run without MCP streams.
  void set_mcp_host_factory(McpHostFactory factory);
  // Installs the session's policy hook over its executor, whatever M3's state: every policy the
  // channel applies sets the session's roots and guard. `roots` are the session's own, the
  // first its primary folder (the home folder without any). None without an executor.
  std::shared_ptr<SessionPolicy> install_policy(channel::ChannelSession& session,
                                                std::shared_ptr<RootsHolder> executor,
                                                const std::vector<std::string>& roots,
                                                const channel::ChannelConfig& config);
  // Gives the session its MCP host, its policy hook the desktop route and the resolver's
  // policy setter, and completes its hello with the machine fields; without a hookup nothing
  // changes. True when M3 was there.
  bool attach_m3(channel::ChannelSession& session, const std::shared_ptr<SessionPolicy>& policy,
                 channel::ChannelConfig& config);
  // Who starts discovery once M3 is installed.
  void set_discovery_starter(std::function<void()> starter);
  // Session-change discovery (discovery_control.cpp): one task at a time, over the given
  // notice source; nothing when one is running already.
  std::shared_ptr<discovery::Discovery> start_discovery_with(std::shared_ptr<device_mux::NotifySource> notify,
                                                             discovery::DiscoveryConfig config);
  // Ends the task, the machine-level channels ("signed_out") and the standby connections.
  void stop_discovery();
  std::optional<std::string> machine_id() override;
  // One listing pass; returns once it has stopped what must stop and spawned its starts.
  boost::asio::awaitable<void> apply_exec_sessions(std::vector<discovery::ExecSessionRef> sessions) override;

  // Starts a session's channel task for an accepted session: stops an earlier channel of the
  // same id ("restarting"), wires M3 and the recorder, records the entry, arms the standby
  // close and spawns the task; gives the new entry's status. The entry keeps `entry_roots`
  // (the session's roots as text) when given, else the hello's roots.
  // Refused "SIGNED_OUT" when a stop_all_with came after `epoch` was taken.
  std::expected<SessionStatus, LocalExecError> start_with(
      std::shared_ptr<channel::ChannelSession> session, std::shared_ptr<RootsHolder> executor,
      channel::ChannelConfig config, Scope scope, std::optional<std::vector<std::string>> entry_roots = std::nullopt,
      std::optional<std::uint64_t> epoch = std::nullopt);
  // A machine-level channel task; its end is never reported to the service.
  void start_machine_conn(std::shared_ptr<channel::ChannelSession> session, channel::ChannelConfig config,
                          std::shared_ptr<RootsHolder> executor = nullptr);

  // Session start. The roots are the working folder and the project's re-checked extra
  // directories; archived sessions and those that do not execute on this computer are refused;
  // a running session with the same roots and scope is kept, otherwise it is rebuilt.
  // Begun under the stops count `epoch` (taken at its start when not given).
  boost::asio::awaitable<std::expected<SessionStatus, LocalExecError>> start_session(
      std::filesystem::path workdir, SessionInfo info, std::string session_id, Scope scope,
      std::optional<std::uint64_t> epoch = std::nullopt);
  // From a session lookup to the running channel: the working folder (through the need-folder
  // cache when `use_cache`), the grant's scope, then start_session.
  boost::asio::awaitable<std::expected<SessionStatus, LocalExecError>> begin_session(
      std::expected<SessionInfo, LocalExecError> lookup, std::string session_id, bool use_cache,
      std::optional<std::uint64_t> epoch = std::nullopt);
  // The working folder as resolve_workdir finds it without a chosen folder, with need-folder
  // refusals remembered.
  boost::asio::awaitable<std::expected<std::filesystem::path, LocalExecError>> workdir_cached(
      std::string session_id, SessionInfo info, bool use_cache);
  // The canonical working folder: a standalone session's chat folder; else the chosen folder,
  // the project's folder, or the need-folder refusal with its reason.
  boost::asio::awaitable<std::expected<std::filesystem::path, LocalExecError>> resolve_workdir(
      std::string session_id, SessionInfo info, std::optional<std::filesystem::path> chosen);
  boost::asio::awaitable<ProjectFolderLookup> project_folder(std::optional<std::string> grant_folder,
                                                             std::string project_id);
  // The project's registered extra directories that this session may use, re-checked; entries
  // the server no longer lists are pruned from the store. Never fails.
  boost::asio::awaitable<std::vector<ExtraDir>> session_extra_dirs(SessionInfo info, std::filesystem::path workdir);

  // Session control.
  std::vector<SessionStatus> status() const;
  // (connected sessions, running background jobs), for the exec-records status.
  std::pair<std::uint64_t, std::uint64_t> exec_status() const;
  // (cancelled requests, background jobs killed); the entry and its channel stay.
  std::pair<std::uint64_t, std::uint64_t> stop(const std::string& session_id,
                                               const std::optional<std::string>& request_id, bool kill_background);
  boost::asio::awaitable<std::expected<void, LocalExecError>> revoke(std::string session_id);

  // Standby connections.
  Standbys& standbys() { return standbys_; }
  void close_all_standby();
  // Once the session's real channel is connected, its live standby connection closes.
  void close_standby_when_connected(const std::string& session_id, std::shared_ptr<channel::ChannelSession> session);

  // Starts the service makes on its own (standby.cpp, desktop_start_runner.cpp, resume_all.cpp).
  // The standby pass: the start of a session looked up through the cache, one retry afresh
  // after a "CONFLICT" on a cached answer, the grant's dead mark kept up to date, and a standby
  // connection for a busy session that waits for a folder.
  // Begun under the stops count `epoch` (taken at its start when not given): a stop_all_with
  // during its lookups leaves nothing started.
  boost::asio::awaitable<std::expected<SessionStatus, LocalExecError>> maybe_standby(
      std::string session_id, std::optional<std::uint64_t> epoch = std::nullopt);
  // Runs the pass again after 2, 5 and 10 s (times the backoff scale) while the standby lives.
  void retry_lookup(const std::string& session_id);
  // After a folder was chosen: starts the project's waiting sessions; gives how many.
  std::size_t start_standby_for_project(const std::string& project_id,
                                        const std::optional<std::string>& except = std::nullopt);
  // Closes the standby connections the listing no longer justifies ("close reason=not_busy").
  void prune_standby(const std::vector<discovery::ExecSessionRef>& listed, const std::vector<std::string>& keep);
  void note_listed_states(const std::vector<discovery::ExecSessionRef>& listed);
  desktop::Starts& starts() { return starts_; }
  // The claimed session's start jobs, then the queued ones, then a pending close.
  boost::asio::awaitable<void> run_start(std::string session_id, desktop::StartJob job);
  // A machine-level channel for a session listed for dispatch or MCP only.
  boost::asio::awaitable<std::expected<void, LocalExecError>> start_machine_conn(
      std::string session_id, std::vector<std::string> roles, std::optional<std::string> project_id,
      std::optional<std::string> cwd_hint);
  void restart_failed(const std::string& session_id, const std::string& code);
  std::uint64_t folders_gen() const;
  // Sign-in: the file-request poller, and at most once in 10 s a resumption task; true when
  // it started one.
  bool resume_all_throttled();
  // Starts the file-request poller unless it runs; the poller's owner installs the starter.
  void ensure_files();
  void set_files_starter(std::function<void()> starter);
  // Resumes granted and listed exec sessions, paced, the newest 32 first; gives how many started.
  boost::asio::awaitable<std::uint64_t> resume_all(std::optional<std::uint64_t> epoch = std::nullopt);

  // Project extra directories; each change holds the store's lock across its read and write.
  std::vector<ExtraDir> all_extra_dirs(const std::string& project_id);
  std::expected<void, LocalExecError> put_extra_dirs(const std::string& project_id, const std::vector<ExtraDir>& dirs);
  std::vector<ExtraDir> project_extra_dirs(const std::string& project_id);
  std::optional<std::filesystem::path> extra_dir_root(const std::string& project_id, const std::string& source_id);
  // The new entry and its local path hash.
  std::expected<std::pair<ExtraDir, std::string>, LocalExecError> add_project_extra_dir(
      const std::string& project_id, const std::filesystem::path& path, const std::string& note,
      const std::filesystem::path& project_folder);
  // The key is a source id or a path.
  std::expected<std::optional<ExtraDir>, LocalExecError> remove_project_extra_dir(const std::string& project_id,
                                                                                  const std::string& key);
  std::expected<void, LocalExecError> restore_project_extra_dir(const std::string& project_id, ExtraDir entry);
  std::expected<void, LocalExecError> set_extra_source_id(const std::string& project_id, const std::string& path,
                                                          const std::string& source_id);
  // Removes the entries whose source id is set but not among `registered`; writes only when
  // one goes.
  std::expected<void, LocalExecError> prune_extra_dirs(const std::string& project_id,
                                                       const std::vector<std::string>& registered);

  // Grants, working folders, disconnect marks and the one-time migration.
  ExecGrants& grants() { return grants_; }
  std::optional<std::filesystem::path> project_workdir(const std::string& project_id) const;
  bool has_project_workdir_record(const std::string& project_id) const;
  std::expected<std::pair<std::filesystem::path, std::string>, LocalExecError> set_project_workdir(
      const std::string& project_id, const std::filesystem::path& path);
  bool is_disconnected(const std::string& session_id) const;
  boost::asio::awaitable<void> set_disconnected(std::string session_id, bool disconnected);
  std::optional<PolicyPatch> policy_migration() const;
  void mark_migrated() const;
  void migration_finished();
  bool migration_pending() const;

  NeedFolderCache& need_folder_cache() { return need_folder_; }
  const std::shared_ptr<devices::Devices>& devices() const { return devices_; }
  const std::shared_ptr<PreviewRestarter>& preview_restarter() const { return preview_; }
  // The sensitive-location guard of the session's policy now; none when it does not run here.
  std::optional<Sensitive> policy_guard(const std::string& session_id) const;
  // Stored, and handed to every running session's executor and to those started later.
  void set_archive_resolver(std::shared_ptr<const ArchiveResolver> resolver);
  std::shared_ptr<const ArchiveResolver> archive_resolver() const;
  std::optional<rt::Sender<SessionEvent>> events() const;

 private:
  LocalExec(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<devices::Devices> devices,
            std::shared_ptr<store::SharedStore> store, std::filesystem::path chats_dir, LocalExecOptions options);
  channel::ChannelOptions channel_options() const;
  // Gives a running session's policy M3's desktop route, when M3 is there and it has none.
  void give_route(const std::string& session_id, const std::shared_ptr<SessionPolicy>& policy);
  // The standby connection of the pass; the reason it was not opened, or none.
  boost::asio::awaitable<std::optional<LocalExecError>> open_standby(std::string session_id, std::string project_id,
                                                                     std::optional<std::uint64_t> epoch = std::nullopt);

  const std::filesystem::path chats_dir_;
  const LocalExecOptions options_;
  const std::int64_t created_ms_;
  InfoCache info_cache_;
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<devices::Devices> devices_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<channel::RolesTable> roles_;
  std::shared_ptr<channel::MachineIdSlot> machine_id_;
  std::shared_ptr<channel::ExecRemote> remote_;
  NeedFolderCache need_folder_;
  ExecGrants grants_;
  Standbys standbys_;
  ListedStates listed_states_;
  desktop::Starts starts_;
  std::atomic<std::int64_t> resume_last_ms_{0};
  mutable std::mutex files_starter_m_;
  std::function<void()> files_starter_;
  std::shared_ptr<PreviewRestarter> preview_;

  mutable std::mutex events_m_;
  std::optional<rt::Sender<SessionEvent>> events_;
  mutable std::mutex active_m_;
  std::map<std::string, Active> active_;
  std::uint64_t stops_ = 0;  // under active_m_
  mutable std::mutex exec_m_;
  std::optional<bool> exec_enabled_;
  mutable std::mutex m3_m_;
  std::optional<M3Hook> m3_;
  McpHostFactory mcp_factory_;
  std::function<void()> discovery_starter_;
  mutable std::mutex records_m_;
  std::shared_ptr<ExecRecords> records_;
  mutable std::mutex listed_m_;
  std::map<std::string, std::int64_t> listed_;
  mutable std::mutex archive_m_;
  std::shared_ptr<const ArchiveResolver> archive_;
  mutable std::mutex files_m_;
  std::optional<rt::CancelToken> files_;
  mutable std::mutex discovery_m_;
  std::optional<rt::CancelToken> discovery_;
  rt::CancelToken alive_;  // cancelled when the service goes
};

// The hello record of a session: roots by scope, the working folder, the user's CLAUDE.md.
channel::ChannelConfig build_hello(const std::string& session_id, const std::string& device_id, Scope scope,
                                   const std::filesystem::path& workdir, const LocalExecOptions& options);
// The first of the three that is an existing directory and can be canonicalised.
std::optional<std::filesystem::path> pick_workdir(const std::optional<std::filesystem::path>& first,
                                                  const std::optional<std::filesystem::path>& second,
                                                  const std::optional<std::filesystem::path>& third);
// The server's session record runs its tools on a local device.
bool is_local_exec(const json::Value& session);
std::vector<std::string> strings(const std::vector<std::string>& list);
// The status of one entry, its roots shown with the home folder as "~".
SessionStatus status_of(const Active& entry, const std::filesystem::path& home);

}  // namespace local_exec

namespace liveness {

// Writes `at` as the grant's last activity unless the stored one is less than `gap_ms` older.
void touch_grant(store::Store& store, const std::string& session_id, std::int64_t at, std::int64_t gap_ms);
// The same for each (session, time) in order, in one transaction.
void touch_grants(store::Store& store, const std::vector<std::pair<std::string, std::int64_t>>& times,
                  std::int64_t gap_ms);

}  // namespace liveness

namespace info {

// Asks the server (never for a "pending-" id) and refreshes the cache.
boost::asio::awaitable<std::expected<local_exec::SessionInfo, local_exec::LocalExecError>> fetch_session(
    local_exec::LocalExec& service, std::string session_id);
// The record of an answer read into a SessionInfo.
local_exec::SessionInfo read_session(const json::Value& answer);

}  // namespace info

namespace standby {

// False when ZV_LOCAL_EXEC_STANDBY (trimmed) is "false", "FALSE", "off", "OFF" or "0".
bool enabled_by_env();

}  // namespace standby
