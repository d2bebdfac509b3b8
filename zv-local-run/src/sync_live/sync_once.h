// The one-shot sync of a folder: one tier-A run on request (or a caught-up live folder's
// flush instead), waiting while the cloud copy attaches, with the failed directions per folder,
// the pending-change counts of "sync.pending" and the learned size limit's store key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/value.h"
#include "rt/clock.h"
#include "rt/queue.h"
#include "store/store.h"
#include "sync/direction.h"
#include "sync/sync_event.h"
#include "sync_engine/plan.h"
#include "sync_engine/resume.h"
#include "sync_engine/run_types.h"
#include "sync_live/live_sync.h"
#include "sync_live/peek.h"

namespace sync_once {

using sync_live::Direction;

enum class OnceOp : std::uint8_t { Now = 0, Push = 1, Pull = 2 };
std::string_view op_word(OnceOp op);  // "Now", "Push", "Pull"

struct OnceFailure {
  std::string code;
  std::optional<std::string> message;
  std::optional<json::Value> details;
};

// The waits while the cloud copy attaches: 2 s, 15 s, 90 s for the methods; 300 s in all for
// a first upload.
using sync_engine::AttachWait;
inline constexpr AttachWait kMethodWait{std::chrono::seconds(2), std::chrono::seconds(15), std::chrono::seconds(90)};
inline constexpr AttachWait kFirstUploadWait{std::chrono::seconds(2), std::chrono::seconds(15), std::chrono::seconds(300)};

class RetryBook {
 public:
  void record(const std::string& sync_folder_id, OnceOp op, bool success);
  // Push before pull, as the desktop lists them and a retry runs them.
  std::vector<Direction> failed(const std::string& sync_folder_id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::set<Direction>> failed_;
};

struct OnceOutcome {
  std::string route;  // "live" or "tier_a"
  sync_engine::SyncSummary summary;
  bool up_to_date = false;
};

// What a run needs to know of a folder.
struct FolderCtx {
  std::string sync_folder_id;
  std::string project_id;
  std::filesystem::path root;
  std::string device_id;
};

std::string limit_key(std::string_view sync_folder_id);

// What a tier-A run of a folder starts from: its sync base and the project size limit a runner
// told an earlier run.
struct RunState {
  sync_engine::SyncBase base;
  std::optional<std::uint64_t> limit;
};
// Read, and after the run written, on the blocking pool, which holds the store's lock there:
// the base grows with the folder. An absent or unreadable base is the empty one. Saving lets go
// of the base there too, and stores the limit when one was learned.
boost::asio::awaitable<RunState> load_run_state(std::shared_ptr<store::SharedStore> store, std::string sync_folder_id);
boost::asio::awaitable<std::expected<void, store::StoreError>> save_run_state(std::shared_ptr<store::SharedStore> store,
                                                                              std::string sync_folder_id,
                                                                              sync_engine::SyncBase base,
                                                                              std::optional<std::uint64_t> learned);

// Local changes a push would send: files new or changed against the base, and base paths no
// longer found. Directory entries of the base do not count; a push sends nothing for them.
std::expected<std::uint64_t, sync_engine::SyncError> ahead(const std::filesystem::path& root,
                                                          const std::vector<std::string>& excludes,
                                                          const sync_engine::SyncBase& base);

}  // namespace sync_once

namespace sync_live {

class SyncOnce : public std::enable_shared_from_this<SyncOnce> {
 public:
  // Finds the folder (listing, stored path, registration); the failure's code otherwise.
  using Lookup = std::function<boost::asio::awaitable<std::expected<sync_once::FolderCtx, sync_once::OnceFailure>>(
      std::string sync_folder_id)>;
  using RemoteFor = std::function<std::shared_ptr<sync_engine::SyncRemote>(const std::string& sync_folder_id)>;
  // The device id of the stored device record, if any.
  using DeviceId = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

  // The service over the server: folders from this computer's listing and stored paths, a
  // registered device, and each folder's server remote.
  static std::shared_ptr<SyncOnce> over_server(std::shared_ptr<zorvick::Zorvick> zorvick,
                                               std::shared_ptr<devices::Devices> devices,
                                               std::shared_ptr<store::SharedStore> store, std::shared_ptr<LiveSync> live);

  static std::shared_ptr<SyncOnce> create(std::shared_ptr<store::SharedStore> store, std::shared_ptr<LiveSync> live,
                                          Lookup lookup, RemoteFor remote_for, DeviceId device_id,
                                          std::shared_ptr<rt::Clock> clock = rt::system_clock());

  void set_events(rt::Sender<SyncEvent> events);
  void emit(SyncEvent event) const;

  boost::asio::awaitable<std::expected<sync_once::OnceOutcome, sync_once::OnceFailure>> run(
      std::string sync_folder_id, sync_once::OnceOp op, sync_once::AttachWait wait);

  std::vector<Direction> failed_directions(const std::string& sync_folder_id) const { return retry_.failed(sync_folder_id); }
  // Manual-mode folders that never finished their first upload get a push now.
  std::vector<std::string> finish_first_uploads();
  // Cloud changes not yet pulled, from the cache while fresh, else a peek of at most 20 s.
  boost::asio::awaitable<std::optional<std::uint64_t>> behind(std::string sync_folder_id);

  sync_peek::PeekCache& peek_cache() { return peek_; }

  // Ends the folder's run under way, if any, as cancelled (the folder was paused).
  void stop(const std::string& sync_folder_id);
  // Ends every run under way (the user signed out).
  void stop_all();

 private:
  SyncOnce(std::shared_ptr<store::SharedStore> store, std::shared_ptr<LiveSync> live, Lookup lookup,
           RemoteFor remote_for, DeviceId device_id, std::shared_ptr<rt::Clock> clock)
      : store_(std::move(store)),
        live_(std::move(live)),
        lookup_(std::move(lookup)),
        remote_for_(std::move(remote_for)),
        device_id_(std::move(device_id)),
        clock_(std::move(clock)) {}

  boost::asio::awaitable<std::expected<sync_once::OnceOutcome, sync_once::OnceFailure>> until_attached(
      const std::string& id, sync_once::OnceOp op, sync_once::AttachWait wait);
  boost::asio::awaitable<std::expected<sync_engine::SyncSummary, sync_engine::SyncError>> attempt(
      const sync_once::FolderCtx& ctx, sync_once::OnceOp op, std::shared_ptr<sync_engine::SyncRemote> remote);
  std::expected<sync_once::OnceOutcome, sync_once::OnceFailure> report(
      const sync_once::FolderCtx& ctx, sync_once::OnceOp op,
      std::expected<sync_engine::SyncSummary, sync_engine::SyncError> r);

  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<LiveSync> live_;
  Lookup lookup_;
  RemoteFor remote_for_;
  DeviceId device_id_;
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex events_m_;
  std::optional<rt::Sender<SyncEvent>> events_;
  sync_once::RetryBook retry_;
  sync_peek::PeekCache peek_;
  std::mutex running_m_;
  std::set<std::string> running_;
  // The cancel token of each folder's run while its engine runs.
  std::map<std::string, rt::CancelToken> engines_;
};

}  // namespace sync_live
