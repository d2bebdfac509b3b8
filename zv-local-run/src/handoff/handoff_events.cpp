// The handoff events the forward connection brings (a handoff asked of this computer, one
// finished, a session taken back) and the catch-up after each (re)connection.

#include "devices/devices.h"
#include "handoff/handoffs.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "zorvick/request_path.h"

namespace handoff {

namespace asio = boost::asio;

namespace {

// Reacts to server events and reconnections by spawning coroutines that do the work. on_event,
// on_connected and on_reclaimed don't wait for the result; each hands the coroutine a strong
// reference to the object. Requests for this device go to spawn_drive, finished handoffs to
// conclude and reclaims to process_reclaim. catch_up asks the server for what events may not have
// delivered: active handoffs first, then forced ones, then the sessions in the store's outbox.
constexpr std::string_view kLog = "handoff";

}  // namespace

void Handoffs::on_event(std::string type, json::Value payload) {
  // The lock fails once no shared_ptr owns the object, and the event is then dropped. Otherwise
  // the coroutine's copy keeps the object alive until the work ends.
  auto self = weak_from_this().lock();
  if (!self) return;
  // The lambda takes everything as parameters, which are kept in the coroutine frame. Captures
  // would live in the lambda object, a temporary that is gone when the coroutine resumes after a
  // suspension.
  rt::spawn([](std::shared_ptr<Handoffs> h, std::string type, json::Value payload) -> asio::awaitable<void> {
    if (type == "sync.handoff_requested") {
      auto handling = h->on_requested(std::move(payload));
      co_await std::move(handling);
    } else if (type == "sync.handoff_done") {
      auto handling = h->on_done(std::move(payload));
      co_await std::move(handling);
    } else if (type == "sync.session_reclaimed") {
      auto handling = h->on_reclaim_event(std::move(payload));
      co_await std::move(handling);
    }
  }(std::move(self), std::move(type), std::move(payload)));
}

void Handoffs::on_connected() {
  auto self = weak_from_this().lock();
  if (!self) return;
  rt::spawn([](std::shared_ptr<Handoffs> h) -> asio::awaitable<void> {
    auto catching = h->catch_up();
    co_await std::move(catching);
  }(std::move(self)));
}

void Handoffs::on_reclaimed(std::string session_id, std::optional<std::int64_t> control_epoch) {
  auto self = weak_from_this().lock();
  if (!self) return;
  rt::spawn([](std::shared_ptr<Handoffs> h, std::string id, std::optional<std::int64_t> epoch) -> asio::awaitable<void> {
    auto reclaiming = h->process_reclaim(epoch, std::move(id), std::nullopt);
    co_await std::move(reclaiming);
  }(std::move(self), std::move(session_id), control_epoch));
}

bool Handoffs::handoff_in_progress(const std::string& session_id) {
  std::lock_guard lock(views_m_);
  for (const HandoffView& v : views_) {
    // Anything but the three final words counts as in progress, including a status this code does
    // not know: "transferring" to local gives true, "resumed" gives false. Moves to the cloud are
    // not counted.
    if (v.session_id == session_id && v.to_side == "local" && v.status != "failed" && v.status != "cancelled" &&
        v.status != "resumed") {
      return true;
    }
  }
  return false;
}

asio::awaitable<void> Handoffs::on_requested(json::Value payload) {
  auto read = Requested::from_value(payload);
  if (!read) {
    logging::warn(kLog, "handoff_requested payload not understood");
    co_return;
  }
  // A request that names no device is ignored just like one for another device.
  if (!read->client_device_id || *read->client_device_id != devices_->client_device_id()) {
    logging::info(kLog, "handoff_requested for another device: ignored");
    co_return;
  }
  spawn_drive(read->handoff_id, read->session_id, read->to_side);
}

asio::awaitable<void> Handoffs::on_done(json::Value payload) {
  auto read = Done::from_value(payload);
  if (!read) {
    logging::warn(kLog, "handoff_done payload not understood");
    co_return;
  }
  auto concluding = conclude(read->handoff_id, read->session_id, read->to_side, read->status, read->failure);
  co_await std::move(concluding);
}

asio::awaitable<void> Handoffs::on_reclaim_event(json::Value payload) {
  auto read = ReclaimedEvent::from_value(payload);
  if (!read) {
    logging::warn(kLog, "session_reclaimed payload not understood");
    co_return;
  }
  if (read->client_device_id != devices_->client_device_id()) {
    logging::info(kLog, "session_reclaimed for another device: ignored");
    co_return;
  }
  std::optional<Handoff> forced;
  // The event brings only the handoff's id, so the record is fetched. If that fails, forced stays
  // empty and the reclaim still goes ahead.
  if (read->handoff_id) {
    auto reading = get_handoff(*read->handoff_id);
    auto h = co_await std::move(reading);
    if (h) forced = std::move(*h);
  }
  auto reclaiming = process_reclaim(read->control_epoch, read->session_id, std::move(forced));
  co_await std::move(reclaiming);
}

asio::awaitable<void> Handoffs::catch_up() {
  auto asking = current_device();
  std::optional<std::string> device = co_await std::move(asking);
  // The queries below are all made for a device id, so without one the catch-up ends; it runs
  // again on the next connection.
  if (!device) co_return;
  const std::string device_q = zorvick::query_value(*device);

  auto listing_active = list_handoffs("device_id=" + device_q + "&active=true");
  auto active = co_await std::move(listing_active);
  // A failed fetch ends only this step; the forced handoffs and the outbox sessions are still
  // checked.
  if (!active) {
    logging::debug(kLog, "active handoffs not fetched: " + active.error().code());
  } else {
    for (const Handoff& h : *active) {
      // A record without a device id is kept; only one that names another device is skipped.
      if (h.device_id && *h.device_id != *device) continue;
      set_view(view_of(h));
      // The view is set for each kept record, but only these states are driven on. A move to the
      // cloud in "transferring", for example, is shown and not driven, while the same status
      // towards local is.
      const bool here = h.to_side == "local" &&
                        (h.status == "flushing" || h.status == "waiting_turn" || h.status == "transferring");
      const bool there = h.to_side == "cloud" && h.status == "waiting_turn";
      if (here || there) spawn_drive(h.handoff_id, h.session_id, h.to_side);
    }
  }

  auto listing_all = list_handoffs("device_id=" + device_q);
  auto all = co_await std::move(listing_all);
  if (all) {
    for (const Handoff& h : *all) {
      // An absent flag compares unequal to true, so it is skipped like false.
      if (h.forced != true || h.to_side != "cloud") continue;
      // The marks are store reads and writes: on the pool.
      auto seeing = rt::spawn_blocking([&] { return forced_seen(h.handoff_id); });
      if (co_await std::move(seeing)) continue;
      auto checking = session_control(h.session_id, *device);
      auto control = co_await std::move(checking);
      // The mark is not set on this path, so the next connection checks the handoff again.
      if (!control) {
        logging::debug(kLog, "session not checked: " + control.error().code());
        continue;
      }
      if (control->elsewhere) {
        auto reclaiming = process_reclaim(control->control_epoch, h.session_id, h);
        co_await std::move(reclaiming);
      }
      // Marked even if the session was not elsewhere, so each handoff is settled once. It comes
      // after the reclaim: if the work breaks off before this line, the next catch-up repeats it.
      auto marking = rt::spawn_blocking([&] { mark_forced_seen(h.handoff_id); });
      co_await std::move(marking);
    }
  }

  // A store that can't be read counts as an empty outbox.
  auto listing = store_->run([](store::Store& s) { return s.outbox_sessions().value_or(std::vector<std::string>{}); });
  std::vector<std::string> sessions = co_await std::move(listing);
  if (local_runs_) {
    // The session of the active local run is left out, so this pass can't reclaim it.
    if (auto running = local_runs_->active_view()) std::erase(sessions, running->session_id);
  }
  for (const std::string& s : sessions) {
    auto checking = session_control(s, *device);
    auto control = co_await std::move(checking);
    if (!control || !control->elsewhere) continue;
    auto reclaiming = process_reclaim(control->control_epoch, s, std::nullopt);
    co_await std::move(reclaiming);
  }
}

}  // namespace handoff
