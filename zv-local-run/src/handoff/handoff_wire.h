// The server's handoff record and the payloads of the three handoff events of the forward
// connection. The helper only reads them; side and status words are passed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace handoff {

// "sync.handoff_requested".
struct Requested {
  std::string handoff_id;
  std::string session_id;
  std::string to_side;
  std::optional<std::string> client_device_id;
  std::optional<std::int64_t> expected_control_epoch;
};

// "sync.handoff_done".
struct Done {
  std::string handoff_id;
  std::string session_id;
  std::string to_side;
  std::string status;
  std::optional<std::string> failure;
};

// "sync.session_reclaimed".
struct ReclaimedEvent {
  std::string session_id;
  std::optional<std::string> handoff_id;
  std::string client_device_id;
  std::optional<std::int64_t> control_epoch;
};

// One handoff as "/v1/handoffs/{}", the handoff list and "/v1/sessions/{}:handoff" return it.
// A missing "forced" is absent, not false.
struct Handoff {
  std::string handoff_id;
  std::string session_id;
  std::optional<std::string> device_id;
  std::optional<std::string> cloud_workdir;
  std::string from_side;
  std::string to_side;
  std::optional<std::int64_t> control_epoch;
  std::string status;
  std::optional<std::string> failure;
  std::optional<std::string> package_ref;
  std::optional<std::string> download_url;
  std::optional<bool> forced;
  std::optional<std::int64_t> cloud_last_seq;
  std::optional<std::string> created_at;
  std::optional<std::string> finished_at;
};

}  // namespace handoff
