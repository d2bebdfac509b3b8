// The one service object of session handoffs: the view list the desktop follows, the stored
// lists of forced handoffs seen and of sessions the cloud took back, the export of a session's
// local records, and the one way handoff code calls the server.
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
#include <string>
#include <vector>

#include "handoff/handoff_error.h"
#include "handoff/handoff_views.h"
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

namespace handoff {

// "pending:" and the session id: the view of a move to the cloud whose files sync before the
// server knows the handoff.
std::string pending_handoff_id(std::string_view session_id);

class Handoffs : public std::enable_shared_from_this<Handoffs> {
 public:
  static constexpr std::size_t kMaxViews = 20;
  static constexpr std::size_t kMaxForcedSeen = 200;
  static constexpr std::chrono::milliseconds kPollInterval{2'000};
  static constexpr std::chrono::milliseconds kWaitLimit{900'000};
  static constexpr std::chrono::milliseconds kRetryPause{300};

  static std::shared_ptr<Handoffs> create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                          std::shared_ptr<store::SharedStore> store,
                                          std::shared_ptr<devices::Devices> devices, rt::Sender<HandoffEvent> events,
                                          std::shared_ptr<rt::Clock> clock = rt::system_clock());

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

 private:
  Handoffs(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<store::SharedStore> store,
           std::shared_ptr<devices::Devices> devices, rt::Sender<HandoffEvent> events, std::shared_ptr<rt::Clock> clock);

  void set_view_locked(const HandoffView& view);

  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<devices::Devices> devices_;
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
};

}  // namespace handoff
