// Sessions the cloud took back from this computer, and the reads of handoff and session state
// on the server that the drives and the catch-up use.

#include "handoff/handoffs.h"
#include "harness/local_harness.h"
#include "local_runs/local_run_error.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "time/rfc3339.h"
#include "zorvick/request_path.h"

namespace handoff {

namespace asio = boost::asio;

namespace {

// Takes a session off this computer once the cloud has control of it, and reads handoffs and
// session control from the server. A reclaim runs in a fixed order: the uplink is drained and
// reclaimed, the outbox rows are marked, the harness is stopped, the cloud's last sequence is
// settled, the local-only records are counted, and one record is merged into the stored list and
// emitted. The count comes late because it needs both the stored events and the settled sequence.
// In the handoff reads a failed call passes its own error on, while a body that does not read
// becomes the unexpected-response error.
constexpr std::string_view kLog = "handoff";
constexpr std::chrono::milliseconds kEventsStored{5'000};

HandoffError unexpected() { return HandoffError::from(zorvick::ZvError::unexpected_response()); }

}  // namespace

// The pointer leads into the caller's vector, so it holds only until that list is changed or
// destroyed.
const ReclaimedSession* find_record(const std::vector<ReclaimedSession>& list, std::string_view session_id) {
  for (const auto& r : list) {
    if (r.session_id == session_id) return &r;
  }
  return nullptr;
}

// Handoffs that are not marked forced, or carry no cloud_last_seq, are passed over, and start acts
// as a floor. With start 10 and forced handoffs at 7 and 12 the result is 12; with none that
// qualify, start comes back as it was, empty included.
std::optional<std::int64_t> max_seq(const std::vector<Handoff>& handoffs, std::optional<std::int64_t> start) {
  for (const Handoff& h : handoffs) {
    if (h.forced != true || !h.cloud_last_seq) continue;
    if (!start || *h.cloud_last_seq > *start) start = h.cloud_last_seq;
  }
  return start;
}

// A missing or non-string field never counts as control elsewhere, so a body without both gives
// the default SessionControl, and the epoch is then not read.
SessionControl control_of(const json::Value& session, std::string_view device_id) {
  const json::Value* side = session.find("control_side");
  const json::Value* device = session.find("control_device_id");
  const bool elsewhere = (side && side->is_string() && side->as_string() == "cloud") ||
                         (device && device->is_string() && device->as_string() != device_id);
  if (!elsewhere) return {};
  return SessionControl{true, local_runs::signed_of(session.find("control_epoch"))};
}

asio::awaitable<std::expected<Handoff, HandoffError>> Handoffs::get_handoff(std::string handoff_id) {
  auto reading = call(zorvick::Method::Get, "/v1/handoffs/" + zorvick::path_segment(handoff_id), std::nullopt);
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto h = Handoff::from_value(*answer);
  if (!h) co_return std::unexpected(unexpected());
  co_return std::move(*h);
}

// The query is appended as it stands, so the caller encodes its values, as process_reclaim does
// with query_value.
asio::awaitable<std::expected<std::vector<Handoff>, HandoffError>> Handoffs::list_handoffs(std::string query) {
  auto reading = call(zorvick::Method::Get, "/v1/handoffs?" + query, std::nullopt);
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value* list = answer->find("handoffs");
  if (!list || !list->is_array()) co_return std::unexpected(unexpected());
  auto read = Handoff::list_from_value(*list);
  if (!read) co_return std::unexpected(unexpected());
  co_return std::move(*read);
}

// Both arguments are taken by value so that they live in the coroutine's frame: device_id is read
// only after the answer has arrived.
asio::awaitable<std::expected<SessionControl, HandoffError>> Handoffs::session_control(std::string session_id,
                                                                                       std::string device_id) {
  auto reading = call(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id), std::nullopt);
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return control_of(*answer, device_id);
}

asio::awaitable<void> Handoffs::process_reclaim(std::optional<std::int64_t> control_epoch, std::string session_id,
                                                std::optional<Handoff> forced) {
  bool stopped_uplink = false;
  if (local_runs_) {
    if (auto uplink = local_runs_->uplink_for(session_id)) {
      // What the run pushed before is stored first, so that it is kept as reclaimed and counted
      // below, not refused by the store after the reclaim.
      auto storing = uplink->stored(kEventsStored);
      (void)co_await std::move(storing);
      // The reclaim marks the run's rows in the store: on the pool, as every store step below.
      auto reclaiming = rt::spawn_blocking([&] { return uplink->reclaim(control_epoch); });
      stopped_uplink = co_await std::move(reclaiming);
    }
  }
  // The jobs capture by reference, which holds because each is awaited before the locals it uses
  // go away. A marking that fails counts as zero rows and does not stop the reclaim.
  auto marking = rt::spawn_blocking([&] {
    std::int64_t rows = 0;
    {
      auto held = store_->lock();
      if (auto marked = held->outbox_reclaim_session(session_id)) rows = *marked;
    }
    return std::pair{rows, reclaimed_list()};
  });
  const auto [rows, before] = co_await std::move(marking);
  const bool known = find_record(before, session_id) != nullptr;
  // A repeat ends here: no uplink was stopped, no rows were marked, the record exists and no
  // forced handoff brings anything new. A first reclaim goes on even with zero rows, since its
  // record is still to be written.
  if (!stopped_uplink && rows == 0 && known && !forced) co_return;

  if (harness_) {
    auto stopping = harness_->stop(session_id);
    co_await std::move(stopping);
  }

  std::optional<std::int64_t> cloud_last_seq;
  // A forced handoff's own sequence saves the request. Otherwise the highest forced one listed for
  // this device and session is used, and a failed lookup leaves the value empty so that the
  // reclaim still completes.
  if (forced && forced->cloud_last_seq) {
    cloud_last_seq = forced->cloud_last_seq;
  } else {
    auto asking = current_device();
    auto device = co_await std::move(asking);
    if (device) {
      auto listing = list_handoffs("device_id=" + zorvick::query_value(*device) +
                                   "&session_id=" + zorvick::query_value(session_id));
      auto listed = co_await std::move(listing);
      if (listed) cloud_last_seq = max_seq(*listed, std::nullopt);
    }
  }
  auto counting = rt::spawn_blocking([&] {
    std::uint64_t n = 0;
    for (const json::Value& r : local_records(session_id, cloud_last_seq)) {
      const json::Value* flag = r.find("local_only");
      if (flag && flag->is_bool() && flag->as_bool()) ++n;
    }
    return n;
  });
  const std::uint64_t local_only = co_await std::move(counting);

  const std::string now = timefmt::rfc3339_millis(clock_->now_ms());
  // Filled inside the update callback below; a session_id still empty afterwards tells that the
  // callback did not run.
  ReclaimedSession record;
  // The record merges with the stored one inside the same hold of the store, so reclaims of
  // other sessions at the same time are not lost.
  auto recording = rt::spawn_blocking([&] {
    update_reclaimed([&](std::vector<ReclaimedSession>& list) {
      const ReclaimedSession* old = find_record(list, session_id);
      record.session_id = session_id;
      // New values win and absent ones fall back to the old record: a stored epoch of 4 stays 4
      // when none is given. The old pointer leads into the list, so it is read in full before the
      // list changes.
      record.control_epoch = control_epoch ? control_epoch : (old ? old->control_epoch : std::nullopt);
      record.cloud_last_seq = cloud_last_seq ? cloud_last_seq : (old ? old->cloud_last_seq : std::nullopt);
      // Repeats keep the time of the first reclaim, while local_only takes the fresh count.
      record.reclaimed_at = old ? old->reclaimed_at : now;
      record.handoff_id = forced ? std::optional<std::string>(forced->handoff_id) : (old ? old->handoff_id : std::nullopt);
      record.exported_at = old ? old->exported_at : std::nullopt;
      record.local_only = local_only;
      // Replacing in place keeps one record per session and the order of the list.
      for (auto& r : list) {
        if (r.session_id == session_id) {
          r = record;
          return;
        }
      }
      list.push_back(record);
    });
  });
  co_await std::move(recording);
  if (record.session_id.empty()) {
    // The stored list did not read: the event still tells the desktop what happened.
    record = ReclaimedSession{session_id, forced ? std::optional<std::string>(forced->handoff_id) : std::nullopt,
                              control_epoch, cloud_last_seq, now, local_only, std::nullopt};
  }
  logging::warn(kLog, "session reclaimed to the cloud", {{"local_only", static_cast<unsigned long long>(local_only)}});
  emit(HandoffEvent{HandoffEvent::Reclaimed{record}});
}

}  // namespace handoff
