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
#include "local_exec/channel/channel_session.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/channel/remote.h"
#include "local_exec/exec_limits.h"
#include "local_exec/grant.h"
#include "local_exec/info_cache.h"
#include "local_exec/local_exec_error.h"
#include "local_exec/m3_hook.h"
#include "local_exec/session_events.h"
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
}

namespace local_exec {

class ExecRecords;
class RootsHolder;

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
};

// Makes a session's MCP host over its resolver.
using McpHostFactory =
    std::function<std::shared_ptr<channel::McpPort>(const std::string& session_id, std::shared_ptr<McpResolver>)>;

class LocalExec : public M3Target, public std::enable_shared_from_this<LocalExec> {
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

  // "~"-shortened texts of the paths.
  std::vector<std::string> display(const std::vector<std::filesystem::path>& paths) const;

  // The exec switch of this computer: unknown until the policy is first read.
  std::optional<bool> exec_enabled() const;
  void set_exec_enabled(bool on);
  void notify_exec_disabled(const std::string& session_id);

  // The active table.
  std::optional<Active> active(const std::string& session_id) const;
  std::vector<std::string> active_ids() const;
  // Inserts the entry; the token of an entry it replaces is cancelled, so no channel task is
  // left that no stop reaches.
  void insert_active(const std::string& session_id, Active entry);
  // Removes and stops the session's channel (see the stop rules); gives its session.
  std::shared_ptr<channel::ChannelSession> stop_active(const std::string& session_id, bool kill_background,
                                                       const std::string& reason);
  void stop_all_with(const std::string& reason);
  // Every pausing channel reconnects soon; no token is cancelled.
  void kick_all(const std::string& reason);

  // Liveness.
  void note_listed(const std::string& session_id, std::optional<std::int64_t> listed_ms);
  std::optional<std::int64_t> listed_at(const std::string& session_id) const;
  void touch_active(const std::string& session_id);
  std::optional<std::string> resume_skip(const std::string& session_id, std::int64_t now_ms);
  void mark_dead(const std::string& session_id, const std::string& reason);
  void revive(const std::string& session_id);
  void on_channel_end(const std::string& session_id, const std::string& reason);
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
  // Gives the session its MCP host and policy hook and completes its hello with the machine
  // fields; without a hookup nothing changes.
  void attach_m3(channel::ChannelSession& session, std::shared_ptr<RootsHolder> executor,
                 const std::vector<std::string>& roots, channel::ChannelConfig& config);
  // Who starts discovery once M3 is installed.
  void set_discovery_starter(std::function<void()> starter);

  // Starts a session's channel task for an accepted session: stops an earlier channel of the
  // same id ("restarting"), wires M3, records the entry and spawns the task.
  void start_with(std::shared_ptr<channel::ChannelSession> session, std::shared_ptr<RootsHolder> executor,
                  channel::ChannelConfig config, Scope scope);
  // A machine-level channel task; its end is never reported to the service.
  void start_machine_conn(std::shared_ptr<channel::ChannelSession> session, channel::ChannelConfig config);

 private:
  LocalExec(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<devices::Devices> devices,
            std::shared_ptr<store::SharedStore> store, std::filesystem::path chats_dir, LocalExecOptions options);
  channel::ChannelOptions channel_options() const;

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

  mutable std::mutex events_m_;
  std::optional<rt::Sender<SessionEvent>> events_;
  mutable std::mutex active_m_;
  std::map<std::string, Active> active_;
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

}  // namespace local_exec

namespace liveness {

// Writes `at` as the grant's last activity unless the stored one is less than `gap_ms` older.
void touch_grant(store::SharedStore& store, const std::string& session_id, std::int64_t at, std::int64_t gap_ms);
// "session_archived", "session_gone" or nothing for a failed lookup.
std::optional<std::string> dead_reason(const local_exec::LocalExecError& e);

}  // namespace liveness

namespace info {

// Asks the server (never for a "pending-" id) and refreshes the cache.
boost::asio::awaitable<std::expected<local_exec::SessionInfo, local_exec::LocalExecError>> fetch_session(
    local_exec::LocalExec& service, std::string session_id);
local_exec::LocalExecError pending_error();
// The record of an answer read into a SessionInfo.
local_exec::SessionInfo read_session(const json::Value& answer);

}  // namespace info

namespace standby {

// False when ZV_LOCAL_EXEC_STANDBY (trimmed) is "false", "FALSE", "off", "OFF" or "0".
bool enabled_by_env();

}  // namespace standby
