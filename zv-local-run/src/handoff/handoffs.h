// The one service object of session handoffs: the view list the desktop follows, the drives
// that carry a handoff out here, the handoff events of the forward connection, the stored lists
// of forced handoffs seen and of sessions the cloud took back, and the one way to the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handoff/handoff_error.h"
#include "handoff/handoff_views.h"
#include "handoff/handoff_wire.h"
#include "local_runs/sync_events.h"
#include "rt/clock.h"
#include "rt/queue.h"
#include "store/store.h"
#include "sync/sync_event.h"
#include "zorvick/client.h"

namespace devices {
class Devices;
}
namespace sync_live {
class LiveSync;
}
namespace harness {
class LocalHarness;
}
namespace local_runs {
class LocalRuns;
}
namespace net {
class HttpClient;
}

namespace handoff {

// "pending:" and the session id: the view of a move to the cloud whose files sync before the
// server knows the handoff.
std::string pending_handoff_id(std::string_view session_id);

// Who controls a session, as the server says: here, or elsewhere with the epoch when known.
struct SessionControl {
  bool elsewhere = false;
  std::optional<std::int64_t> control_epoch;
};

// The first record of the session, or none.
const ReclaimedSession* find_record(const std::vector<ReclaimedSession>& list, std::string_view session_id);
// The largest of `start` and the cloud_last_seq of the forced handoffs that carry one.
std::optional<std::int64_t> max_seq(const std::vector<Handoff>& handoffs, std::optional<std::int64_t> start);
// Who controls a session, from its server record and this computer's device id.
SessionControl control_of(const json::Value& session, std::string_view device_id);

class Handoffs : public std::enable_shared_from_this<Handoffs>, public local_runs::SyncEvents {
 public:
  static constexpr std::size_t kMaxViews = 20;
  static constexpr std::size_t kMaxForcedSeen = 200;
  static constexpr std::chrono::milliseconds kPollInterval{2'000};
  static constexpr std::chrono::milliseconds kWaitLimit{900'000};
  static constexpr std::chrono::milliseconds kRetryPause{300};

  static constexpr std::chrono::milliseconds kUploadPause{300};

  // Registers itself as the local runs' handoff service (they keep a weak handle). Without a
  // harness or local runs the drives fail for want of a harness.
  static std::shared_ptr<Handoffs> create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                          std::shared_ptr<store::SharedStore> store,
                                          std::shared_ptr<devices::Devices> devices,
                                          std::shared_ptr<harness::LocalHarness> harness,
                                          std::shared_ptr<local_runs::LocalRuns> local_runs,
                                          rt::Sender<HandoffEvent> events,
                                          std::shared_ptr<rt::Clock> clock = rt::system_clock());
  ~Handoffs() override;

  // The client that moves session packages; none when it could not be built, and then every
  // transfer fails.
  void set_package_client(std::shared_ptr<net::HttpClient> client);
  std::shared_ptr<net::HttpClient> package_client() const;

  void set_chats_dir(std::filesystem::path dir);
  void set_live(std::shared_ptr<sync_live::LiveSync> live);
  std::shared_ptr<sync_live::LiveSync> live() const;
  void set_sync_events(rt::Sender<sync_live::SyncEvent> events);

  // Events are dropped silently once their queue is closed.
  void emit(HandoffEvent event) const;
  void emit_sync(sync_live::SyncEvent event) const;
  // Replaces the view with the same handoff id in place, else appends (keeping the newest 20),
  // then sends "updated".
  void set_view(const HandoffView& view);
  static HandoffView view_of(const Handoff& h) { return HandoffView::from_handoff(h); }
  void progress(std::string handoff_id, std::string session_id, std::string to_side, std::string status);
  void failed(std::string handoff_id, std::string session_id, std::string to_side, const HandoffError& error);
  HandoffStatusView status() const;
  std::vector<HandoffView> views() const;
  // Removes the views of a handoff id without an event.
  void drop_views(std::string_view handoff_id);
  // Under the view-list lock: the view with the id and status when there is one, else `view` is
  // set (with its event) and nothing is returned.
  std::optional<HandoffView> view_or_set(std::string_view status, const HandoffView& view);

  bool file_sync_on() const { return true; }

  // "handoff.start": the view of the created handoff, or of the move to the cloud whose files
  // now sync first.
  boost::asio::awaitable<std::expected<HandoffView, HandoffError>> start(std::string session_id, std::string to_side,
                                                                         std::optional<std::string> permission_mode);
  // The files of a move to the cloud, then the handoff itself; a failure shows in the view.
  boost::asio::awaitable<void> sync_then_post(std::string pending_id, std::string session_id, json::Value body,
                                              std::string project_id);
  // Brings the project's files level for one session before it moves: the synced folder's id
  // and local path.
  boost::asio::awaitable<std::expected<std::pair<std::string, std::filesystem::path>, HandoffError>>
  sync_session_files(std::optional<std::string> handoff_id, std::optional<std::string> project_id,
                     std::string session_id, bool pull);

  // Starts the handoff's drive unless one runs; the caller does not wait.
  void spawn_drive(std::string handoff_id, std::string session_id, std::string to_side);
  bool driving(std::string_view handoff_id) const;
  boost::asio::awaitable<void> upload(std::string handoff_id, std::string session_id);
  boost::asio::awaitable<void> run_to_local(std::string handoff_id, std::string session_id);
  // A handoff's final server status applied here.
  boost::asio::awaitable<void> conclude(std::string handoff_id, std::string session_id, std::string to_side,
                                        std::string status, std::optional<std::string> failure);

  boost::asio::awaitable<std::expected<Handoff, HandoffError>> get_handoff(std::string handoff_id);
  boost::asio::awaitable<std::expected<std::vector<Handoff>, HandoffError>> list_handoffs(std::string query);
  boost::asio::awaitable<std::expected<SessionControl, HandoffError>> session_control(std::string session_id,
                                                                                      std::string device_id);
  // What this computer does once the cloud took a session back.
  boost::asio::awaitable<void> process_reclaim(std::optional<std::int64_t> control_epoch, std::string session_id,
                                               std::optional<Handoff> forced);

  // The handoff events of the forward connection.
  void on_event(std::string type, json::Value payload) override;
  void on_connected() override;
  void on_reclaimed(std::string session_id, std::optional<std::int64_t> control_epoch) override;
  bool handoff_in_progress(const std::string& session_id) override;
  boost::asio::awaitable<void> on_requested(json::Value payload);
  boost::asio::awaitable<void> on_done(json::Value payload);
  boost::asio::awaitable<void> on_reclaim_event(json::Value payload);
  // What happened while the forward connection was down.
  boost::asio::awaitable<void> catch_up();
  // This computer's stored device id for the signed-in user.
  boost::asio::awaitable<std::optional<std::string>> current_device();
  // The working directory of a standalone session arriving here.
  std::expected<std::filesystem::path, HandoffError> standalone_workdir(std::string_view session_id) const;

  bool forced_seen(std::string_view handoff_id) const;
  void mark_forced_seen(std::string handoff_id);
  std::vector<ReclaimedSession> reclaimed_list() const;
  void save_reclaimed(const std::vector<ReclaimedSession>& list);
  // Reads, changes and writes the reclaimed list in one hold of the store's lock. A stored list
  // that does not read is left as it is: a warning, no write, and false.
  bool update_reclaimed(const std::function<void(std::vector<ReclaimedSession>&)>& change);

  std::vector<json::Value> local_records(std::string_view session_id, std::optional<std::int64_t> cloud_last_seq) const;
  json::Value export_records(std::string_view session_id) const;
  // Indented JSON at `path`; the number of records.
  std::expected<std::uint64_t, HandoffError> export_to(std::string_view session_id,
                                                       const std::filesystem::path& path);

  // One server request: up to three attempts 300 ms apart on network errors, under one
  // "Idempotency-Key" for a POST; refusals are read by map_error and never retried.
  boost::asio::awaitable<std::expected<json::Value, HandoffError>> call(zorvick::Method method, std::string path,
                                                                        std::optional<json::Value> body);

  const std::shared_ptr<zorvick::Zorvick>& zorvick() const { return zorvick_; }
  const std::shared_ptr<store::SharedStore>& store() const { return store_; }
  const std::shared_ptr<devices::Devices>& devices() const { return devices_; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  const std::shared_ptr<harness::LocalHarness>& harness() const { return harness_; }
  const std::shared_ptr<local_runs::LocalRuns>& local_runs() const { return local_runs_; }

 private:
  Handoffs(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<store::SharedStore> store,
           std::shared_ptr<devices::Devices> devices, std::shared_ptr<harness::LocalHarness> harness,
           std::shared_ptr<local_runs::LocalRuns> local_runs, rt::Sender<HandoffEvent> events,
           std::shared_ptr<rt::Clock> clock);

  void set_view_locked(const HandoffView& view);
  boost::asio::awaitable<void> drive(std::string to_side, std::string handoff_id, std::string session_id);
  // The transfer of a move here: the harness name and version of the installed bundle.
  boost::asio::awaitable<std::expected<std::pair<std::string, std::optional<std::string>>, HandoffError>> transfer_here(
      const Handoff& h, std::string session_id);
  boost::asio::awaitable<std::expected<void, HandoffError>> upload_steps(const std::string& handoff_id,
                                                                         const std::string& session_id);

  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<devices::Devices> devices_;
  std::shared_ptr<harness::LocalHarness> harness_;
  std::shared_ptr<local_runs::LocalRuns> local_runs_;
  rt::Sender<HandoffEvent> events_;
  std::shared_ptr<rt::Clock> clock_;

  mutable std::mutex views_m_;
  std::vector<HandoffView> views_;
  mutable std::mutex sync_m_;
  std::optional<rt::Sender<sync_live::SyncEvent>> sync_events_;
  mutable std::mutex live_m_;
  std::shared_ptr<sync_live::LiveSync> live_;
  mutable std::mutex chats_m_;
  std::optional<std::filesystem::path> chats_dir_;
  mutable std::mutex drives_m_;
  std::set<std::string> drives_;
  mutable std::mutex client_m_;
  std::shared_ptr<net::HttpClient> package_client_;
};

}  // namespace handoff
