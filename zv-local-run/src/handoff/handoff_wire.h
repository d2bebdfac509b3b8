// The server's handoff record and the payloads of the three handoff events of the forward
// connection. The helper only reads them; side and status words are passed on unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace handoff {

// "sync.handoff_requested".
struct Requested {
  std::string handoff_id;
  std::string session_id;
  std::string to_side;
  // Optional, so a payload without it still reads; on_requested then ignores the request instead
  // of logging it as not understood.
  std::optional<std::string> client_device_id;
  std::optional<std::int64_t> expected_control_epoch;

  static std::expected<Requested, json::ReadError> from_value(const json::Value& v);

  // A friend defined in the class is found by argument-dependent lookup through
  // json::tag<Requested>. Each key is tied to a member by pointer, so a field added to the struct
  // but not here keeps its default value.
  friend auto json_record(json::tag<Requested>) {
    return json::record("Requested", json::required("handoff_id", &Requested::handoff_id),
                        json::required("session_id", &Requested::session_id),
                        json::required("to_side", &Requested::to_side),
                        json::optional("client_device_id", &Requested::client_device_id),
                        json::optional("expected_control_epoch",
                                       &Requested::expected_control_epoch));
  }
};

// "sync.handoff_done".
struct Done {
  std::string handoff_id;
  std::string session_id;
  std::string to_side;
  // Handed to conclude as text, together with the failure, without being checked against a list of
  // known words.
  std::string status;
  std::optional<std::string> failure;

  static std::expected<Done, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<Done>) {
    return json::record("Done", json::required("handoff_id", &Done::handoff_id),
                        json::required("session_id", &Done::session_id),
                        json::required("to_side", &Done::to_side),
                        json::required("status", &Done::status),
                        json::optional("failure", &Done::failure));
  }
};

// "sync.session_reclaimed".
struct ReclaimedEvent {
  std::string session_id;
  // When present, on_reclaim_event fetches that handoff and passes it to process_reclaim; when
  // absent, the reclaim runs without a record.
  std::optional<std::string> handoff_id;
  // Required here but optional in Requested: an event without it is refused as not understood and
  // never gets to the device comparison.
  std::string client_device_id;
  // May be absent; it is passed on to process_reclaim as an empty optional and not replaced by
  // zero.
  std::optional<std::int64_t> control_epoch;

  static std::expected<ReclaimedEvent, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<ReclaimedEvent>) {
    using R = ReclaimedEvent;
    // Only the session and device ids are needed to act on a reclaim, so a payload with just those
    // two keys reads.
    return json::record("ReclaimedEvent", json::required("session_id", &R::session_id),
                        json::optional("handoff_id", &R::handoff_id),
                        json::required("client_device_id", &R::client_device_id),
                        json::optional("control_epoch", &R::control_epoch));
  }
};

// One handoff as "/v1/handoffs/{}", the handoff list and "/v1/sessions/{}:handoff" return it.
// A missing "forced" is absent, not false.
struct Handoff {
  std::string handoff_id;
  std::string session_id;
  // catch_up treats an absent id as not belonging to another device and keeps the record.
  std::optional<std::string> device_id;
  std::optional<std::string> cloud_workdir;
  std::string from_side;
  std::string to_side;
  std::optional<std::int64_t> control_epoch;
  // Kept as text, so a status word new to this code still reads. catch_up then shows it in the
  // view but does not drive the handoff.
  std::string status;
  std::optional<std::string> failure;
  std::optional<std::string> package_ref;
  std::optional<std::string> download_url;
  std::optional<bool> forced;
  std::optional<std::int64_t> cloud_last_seq;
  std::optional<std::string> created_at;
  std::optional<std::string> finished_at;

  // start and sync_then_post read the answer to their post with this and report a refusal as an
  // unexpected server response.
  static std::expected<Handoff, json::ReadError> from_value(const json::Value& v);
  // The elements of an array in order; one that does not read refuses the list, and the
  // refusal's key path ("[3].status") names it.
  static std::expected<std::vector<Handoff>, json::ReadError> list_from_value(
      const json::Value& v);

  friend auto json_record(json::tag<Handoff>) {
    using H = Handoff;
    // Five keys are required: both ids, both sides and the status. An answer without "status"
    // therefore fails to read, while one without "device_id" or "forced" gives empty optionals.
    // Making another key required would also refuse a whole list as soon as one record lacks it.
    return json::record(
        "Handoff", json::required("handoff_id", &H::handoff_id),
        json::required("session_id", &H::session_id), json::optional("device_id", &H::device_id),
        json::optional("cloud_workdir", &H::cloud_workdir),
        json::required("from_side", &H::from_side), json::required("to_side", &H::to_side),
        json::optional("control_epoch", &H::control_epoch), json::required("status", &H::status),
        json::optional("failure", &H::failure), json::optional("package_ref", &H::package_ref),
        json::optional("download_url", &H::download_url), json::optional("forced", &H::forced),
        json::optional("cloud_last_seq", &H::cloud_last_seq),
        json::optional("created_at", &H::created_at),
        json::optional("finished_at", &H::finished_at));
  }
};

}  // namespace handoff
