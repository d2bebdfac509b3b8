// The process's one manager of live sync: one entry per sync folder the server lists for this
// computer with a local directory, deciding whether each folder's live task may run, starting
// and stopping those tasks, and lending folders to exclusive one-off runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "store/store.h"
#include "sync_engine/run_types.h"
#include "sync_live/folder_shared.h"
#include "sync_live/live_options.h"
#include "sync_live/session_book.h"

namespace zorvick {
class Zorvick;
}
namespace devices {
class Devices;
}

namespace sync_live {

// What one live folder task runs with.
struct FolderTaskArgs {
  std::string root;
  LiveOptions options;
  std::shared_ptr<sync_engine::LiveRemote> remote;
  std::shared_ptr<store::SharedStore> store;
  std::shared_ptr<FolderShared> shared;
  rt::CancelToken cancel;
  std::shared_ptr<SessionBook> sessions;
  bool resync = false;  // begin with a full compare
};
using FolderTask = std::function<boost::asio::awaitable<void>(FolderTaskArgs)>;
// Where the folder's task records parked versions and unreported copies: the store, when it has one.
std::shared_ptr<sync_engine::ParkBook> folder_park_book(const FolderTaskArgs& args);
using RemoteFor = std::function<std::shared_ptr<sync_engine::LiveRemote>(const std::string& sync_folder_id)>;

class LiveSync;

// Held by an exclusive user of a folder for its whole run; the folder's task stays stopped
// while any guard lives and may restart when the last one goes.
class SuspendGuard {
 public:
  SuspendGuard(std::string sync_folder_id, std::shared_ptr<LiveSync> manager, bool was_live);
  SuspendGuard(SuspendGuard&& o) noexcept;
  SuspendGuard& operator=(SuspendGuard&& o) noexcept;
  SuspendGuard(const SuspendGuard&) = delete;
  ~SuspendGuard();

  // The task started at release begins with a full compare.
  void resync_on_resume();
  // The folder was syncing or synced when it was suspended.
  bool was_live() const { return was_live_; }

 private:
  std::string sync_folder_id_;
  std::shared_ptr<LiveSync> manager_;
  bool was_live_ = false;
};

class LiveSync : public std::enable_shared_from_this<LiveSync> {
 public:
  static constexpr std::chrono::seconds kRefreshEvery{120};
  static constexpr std::int64_t kTierARetryMs = 1'800'000;

  static std::shared_ptr<LiveSync> create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                          std::shared_ptr<devices::Devices> devices,
                                          std::shared_ptr<store::SharedStore> store, RemoteFor remote_for,
                                          FolderTask folder_task, std::shared_ptr<rt::Clock> clock = rt::system_clock());

  void set_events(rt::Sender<SyncEvent> events);
  // Refreshes at once and then every 120 s, unless that is already running.
  void start_periodic();
  // Lists this computer's folders and applies each; without an access token everything stops
  // with "signed_out". A listing that answers after a stop_all started no folder: the refresh
  // belongs to the stops counted at `epoch` (at its own start when not given).
  boost::asio::awaitable<void> refresh(bool force, std::optional<std::uint64_t> epoch = std::nullopt);
  void set_paused(const std::string& sync_folder_id, bool paused);
  bool user_paused(const std::string& sync_folder_id) const;
  void remove(const std::string& sync_folder_id);
  std::shared_ptr<FolderShared> shared(const std::string& sync_folder_id) const;
  // Every folder, in byte order of the ids.
  std::vector<LiveFolderStatus> status() const;
  void stop_all(const std::string& reason);
  // Stops the folder's task and waits for it; nothing for an unknown folder.
  boost::asio::awaitable<std::optional<SuspendGuard>> suspend(const std::string& sync_folder_id);
  // A caught-up folder whose task confirms a flush within 120 s needs no full compare before a
  // handoff; the task goes on running either way.
  boost::asio::awaitable<bool> fast_path(const std::string& sync_folder_id);

  const std::shared_ptr<SessionBook>& sessions() const { return sessions_; }
  std::optional<std::string> device_id() const;

 private:
  friend class SuspendGuard;

  enum class Mode : std::uint8_t { Live = 0, Paused = 1, Manual = 2 };

  struct Running {
    rt::CancelToken cancel;
    std::shared_ptr<rt::OnceCell<bool>> ended;
  };
  struct Entry {
    std::string project_id;
    std::string root;
    std::shared_ptr<FolderShared> shared;
    std::optional<Running> task;
    std::uint32_t suspended = 0;
    bool resync = false;
    Mode mode = Mode::Manual;
  };

  LiveSync(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<devices::Devices> devices,
           std::shared_ptr<store::SharedStore> store, RemoteFor remote_for, FolderTask folder_task,
           std::shared_ptr<rt::Clock> clock);

  // Called with `folders_m_` held.
  void apply(const std::string& id, Entry& entry, bool force);
  void start_task(const std::string& id, Entry& entry);
  void release(const std::string& sync_folder_id);
  void set_resync(const std::string& sync_folder_id);
  boost::asio::awaitable<std::optional<std::string>> effective_mode(const std::string& project_id);
  // stop_all, unless `sign_ins` is given and a sign-in has come since it was read (then false).
  bool stop_all_unless_signed_in(const std::string& reason, std::optional<std::uint64_t> sign_ins);
  static boost::asio::awaitable<void> periodic(std::weak_ptr<LiveSync> weak, rt::CancelToken stop,
                                               std::shared_ptr<rt::Clock> clock, std::uint64_t epoch);
  std::uint64_t stops() const;

  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<devices::Devices> devices_;
  std::shared_ptr<store::SharedStore> store_;
  RemoteFor remote_for_;
  FolderTask folder_task_;
  std::shared_ptr<rt::Clock> clock_;
  std::shared_ptr<SessionBook> sessions_;

  mutable std::mutex events_m_;
  std::optional<rt::Sender<SyncEvent>> events_;
  mutable std::mutex folders_m_;
  std::unordered_map<std::string, Entry> folders_;
  std::uint64_t stops_ = 0;  // under folders_m_: raised by every stop_all
  mutable std::mutex device_m_;
  std::optional<std::string> device_id_;
  std::mutex periodic_m_;
  std::optional<Running> periodic_;
  std::uint64_t sign_ins_ = 0;  // under periodic_m_: raised by every start_periodic
  rt::Mutex gate_;
};

}  // namespace sync_live
