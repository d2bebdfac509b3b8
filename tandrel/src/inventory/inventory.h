// The inventory service: this computer's skills, plugins and MCP servers as the last scan found
// them, the user's selection, the reports that keep the server in step, the machine policy's
// exec switch, the project copies scanned, promotion, the MCP bridge items and the file watch.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory_exec.h"
#include "inventory/policy_task.h"
#include "json/value.h"
#include "local_exec/m3_hook.h"
#include "rpc_error.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/queue.h"
#include "zv_discovery/file_digests.h"
#include "zv_discovery/manifest.h"
#include "inventory_stale/rescan_loop.h"
#include "zv_helper/inventory.h"

namespace zorvick {
class Zorvick;
}
namespace devices {
class Devices;
}
namespace store {
class SharedStore;
}
namespace m3 {
class M3;
}
namespace sync_live {
class Watcher;
}
namespace net {
class HttpClient;
}

namespace inventory {

using zv_discovery::InventoryItem;
using zv_discovery::ItemKey;
using zv_discovery::ScanRoots;
using zv_helper::inventory::Keyed;

class M3Installer;

struct Found {
  InventoryItem item;
  std::filesystem::path path;  // of the scan hit; empty when none matched
};

using FoundMap = std::map<ItemKey, Found>;
using BrokenLinks = std::vector<std::pair<std::string, std::size_t>>;

struct ScanResult {
  BrokenLinks broken_links;
  FoundMap found;
};

struct InventoryState {
  std::optional<std::int64_t> version;
  std::optional<std::uint64_t> last_report_at;
  std::optional<std::uint64_t> scanned_at;
  BrokenLinks broken_links;
  std::optional<std::string> workspace_id;
  std::optional<std::string> machine_id;
  std::optional<std::string> last_error;
  Keyed reported;
  std::set<ItemKey> disabled;
  FoundMap found;
  std::set<ItemKey> selected;
  bool signed_in_done = false;
  bool selection_synced = false;
  std::optional<bool> sync_enabled;
};

struct InventoryServices {
  std::shared_ptr<zorvick::Zorvick> zorvick;
  std::shared_ptr<devices::Devices> devices;
  std::shared_ptr<store::SharedStore> store;
  rt::Sender<json::Value> events;
  std::shared_ptr<m3::M3> m3;
  // The local exec service in its three roles; any may be missing while it is not built.
  std::shared_ptr<InventoryExec> exec;
  std::shared_ptr<PolicyExec> policy_exec;
  std::shared_ptr<local_exec::M3Target> m3_target;
};

struct InventoryOptions {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
  std::chrono::milliseconds change_quiet{2'000};
  // The longest a report waits for quiet after the first change: changes that never stop do
  // not hold it back for good.
  std::chrono::milliseconds change_longest{10'000};
  // How often folders that the file watch could not cover are looked over instead.
  std::chrono::milliseconds unwatched_every{2'000};
  std::chrono::milliseconds stale_quiet{1'000};
  std::chrono::milliseconds stale_gap{10'000};
};

class Inventory : public IdentitySource, public std::enable_shared_from_this<Inventory> {
 public:
  // `home` is the empty text when the home folder is unknown. Starts the stale-folder task.
  static std::shared_ptr<Inventory> create(InventoryServices services, std::string home,
                                           InventoryOptions options = {});
  ~Inventory() override;

  ScanRoots ctx() const;
  // "inventory.event" with the payload.
  void event(json::Value payload);
  const InventoryServices& services() const { return s_; }
  const std::vector<zv_discovery::manifest::NamedRules>& families() const { return families_; }

  // The state, under its one-holder lock, which no holder keeps while a server answers.
  boost::asio::awaitable<rt::Mutex::Guard> lock_state() { return state_lock_.lock(); }
  InventoryState& state() { return state_; }  // only while holding lock_state()

  // Which sign-in a step belongs to: the count changes at every sign-out, and a step begun
  // under an older count publishes nothing (checked under the lock the sign-out takes).
  std::uint64_t signin_epoch() const { return signout_count_.load(); }
  bool current(std::uint64_t epoch) const { return signout_count_.load() == epoch; }

  // Identity: the workspace and machine ids, cached until sign-out.
  boost::asio::awaitable<std::expected<Identity, tandrel::RpcError>> identity() override;
  // The same for the sign-in `epoch`: fails "not signed in" once that sign-in has ended.
  boost::asio::awaitable<std::expected<Identity, tandrel::RpcError>> identity_since(std::uint64_t epoch);
  boost::asio::awaitable<std::expected<json::Value, tandrel::RpcError>> server_items(
      std::optional<std::string> status);
  // Nothing once the sign-in `epoch` has ended.
  void install_m3(const std::string& machine_id, std::uint64_t epoch);

  // Machine policy.
  boost::asio::awaitable<std::expected<json::Object, tandrel::RpcError>> fetch_policy();
  json::Object apply_policy(const json::Value& policy, std::string_view machine_id);
  boost::asio::awaitable<bool> ensure_policy();
  void retry_policy();

  // Scan and selection.
  boost::asio::awaitable<std::expected<ScanResult, tandrel::RpcError>> scan_local();
  void store_scan(InventoryState& st, ScanResult scan);
  // store_scan under the state lock, run on the blocking pool, where the old scan is freed too.
  boost::asio::awaitable<void> keep_scan(ScanResult scan);
  boost::asio::awaitable<std::expected<void, tandrel::RpcError>> sync_selection(
      std::string machine_id, std::optional<json::Value> answer, std::optional<std::uint64_t> epoch = std::nullopt);
  void note_selection(const std::string& machine_id, const std::vector<ItemKey>& add,
                      const std::vector<ItemKey>& remove);
  void save_selected(const InventoryState& st);

  // {"outcome": "unchanged" | "reported" | "sync_disabled", …}. One report at a time; the state
  // lock is not held across the server's answer, and an answer that comes after the sign-out of
  // `epoch` (the current sign-in when not given) is dropped as "not signed in".
  boost::asio::awaitable<std::expected<json::Value, tandrel::RpcError>> report(
      bool force_full, std::optional<std::uint64_t> epoch = std::nullopt);

  // Project copies and extra folders.
  boost::asio::awaitable<bool> refresh_projects();
  std::vector<std::pair<std::string, std::filesystem::path>> workdirs();
  void remember_replica(const std::string& machine_id, const std::string& project_id,
                        const std::string& replica_id);
  boost::asio::awaitable<std::expected<json::Value, tandrel::RpcError>> change_project_dir(
      std::string project_id, std::filesystem::path path, std::string note);
  boost::asio::awaitable<std::expected<json::Value, tandrel::RpcError>> remove_project_dir(std::string project_id,
                                                                                          std::string source_id);
  json::Value list_dirs(const std::string& project_id);

  boost::asio::awaitable<std::expected<json::Value, tandrel::RpcError>> promote(
      std::string item_id, bool acknowledge_hooks, std::map<std::string, std::string> bindings);

  // MCP items and the archive resolver from the state (held by the caller).
  void refresh_mcp_items(const InventoryState& st);
  local_exec::ArchiveResolver resolver(const InventoryState& st);
  void set_archive_resolver(std::optional<local_exec::ArchiveResolver> resolver);

  // File watch; not started once the sign-in `epoch` has ended.
  void watch(std::optional<std::uint64_t> epoch = std::nullopt);
  void unwatch();
  bool watching() const;
  // The folders the running watch could not cover (the system's watch limit).
  std::vector<std::filesystem::path> unwatched() const;

  // Starts the sign-in task unless one runs.
  void on_signed_in();
  // Everything the last sign-in left: watch, resolver, discovery, M3, the state.
  boost::asio::awaitable<void> on_signed_out();

 private:
  Inventory(InventoryServices services, std::string home, InventoryOptions options);
  boost::asio::awaitable<void> signed_in_task();
  static boost::asio::awaitable<void> retry_task(std::shared_ptr<Inventory> self);
  static boost::asio::awaitable<void> report_on_change(rt::Receiver<std::string> signals,
                                                       std::weak_ptr<Inventory> inventory);
  boost::asio::awaitable<std::optional<std::filesystem::path>> project_root(const std::string& project_id);
  boost::asio::awaitable<std::expected<json::Value, tandrel::RpcError>> promote_folder(
      const std::string& item_id, const json::Value& item, bool acknowledge_hooks);

  InventoryServices s_;
  InventoryOptions options_;
  std::vector<zv_discovery::manifest::NamedRules> families_;
  // The content digests of the last scan's files, against the file times of the real clock: a
  // rescan reads only what changed.
  std::shared_ptr<zv_discovery::digest::FileDigests> digests_ = std::make_shared<zv_discovery::digest::FileDigests>();
  std::shared_ptr<net::HttpClient> client_;  // uploads: the proxy route, no server credentials
  rt::Sender<std::string> stale_tx_;

  mutable std::shared_mutex roots_m_;
  ScanRoots roots_;

  rt::Mutex state_lock_;
  rt::Mutex report_lock_;  // one report at a time, so each delta starts from the last answer
  rt::Mutex identity_lock_;  // one lookup at a time: a second one finds the first one's answer
  InventoryState state_;

  mutable std::mutex watcher_m_;
  std::unique_ptr<sync_live::Watcher> watcher_;

  std::mutex m3_m_;
  std::unique_ptr<M3Installer> m3_installer_;

  std::atomic<bool> policy_retry_running_{false};
  std::atomic<bool> signin_running_{false};
  std::atomic<bool> signin_again_{false};  // credentials arrived while the task ran
  // Counts sign-outs, raised under the state lock: what a step begun before one learnt is not
  // kept after it.
  std::atomic<std::uint64_t> signout_count_{0};
};

// {"code":"INVENTORY_SYNC_OFF",…}
tandrel::RpcError sync_off();
// What a step of a sign-in that has ended meanwhile answers.
tandrel::RpcError signed_out();
// "PLAINTEXT_SECRET" naming the fields, with {"reason": "plaintext_secret", "fields"}.
tandrel::RpcError plaintext_secret_error(const std::vector<std::string>& fields);

}  // namespace inventory
