// The records through which this computer learns which cloud sessions run tools here: the
// exec-session list, the session-change feed request and answer, and the device-link notice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace discovery {

// One session listed for this computer; an empty "roles" list counts as the role "exec".
struct ExecSessionRef {
  std::string session_id;
  std::string state;
  std::vector<std::string> roles;
  std::optional<std::string> updated_at;
  std::optional<std::string> project_id;
  std::optional<std::string> cwd_hint;

  static std::expected<ExecSessionRef, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<ExecSessionRef>) {
    using E = ExecSessionRef;
    return json::record("ExecSessionRef", json::required("session_id", &E::session_id),
                        json::defaulted("state", &E::state), json::defaulted("roles", &E::roles),
                        json::optional("updated_at", &E::updated_at),
                        json::optional("project_id", &E::project_id),
                        json::optional("cwd_hint", &E::cwd_hint));
  }
};

// The answer of POST "/machine/v1/exec-sessions".
struct ExecList {
  std::vector<ExecSessionRef> sessions;
  std::optional<std::string> digest;

  static std::expected<ExecList, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<ExecList>) {
    return json::record("ExecList", json::defaulted("sessions", &ExecList::sessions),
                        json::optional("digest", &ExecList::digest));
  }
};

// The body of POST "/machine/v1/session-changes"; only written.
struct ChangesRequest {
  std::optional<std::int64_t> since_rev;
  std::optional<std::int64_t> limit;

  // Only the keys that hold a value; never null.
  json::Value serialize() const;
};

// One change of the feed. "source" is "session" or "dispatch_lease", "state" may be
// "deleted" or "archived"; every word reads.
struct SessionChange {
  std::int64_t rev = 0;
  std::string session_id;
  std::optional<std::string> source;
  std::string kind;
  std::optional<std::string> state;
  std::optional<std::string> project_id;
  std::optional<std::string> updated_at;
  std::vector<std::string> roles;
  std::optional<std::string> lease_action;

  static std::expected<SessionChange, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<SessionChange>) {
    using S = SessionChange;
    return json::record("SessionChange", json::required("rev", &S::rev),
                        json::required("session_id", &S::session_id),
                        json::optional("source", &S::source), json::defaulted("kind", &S::kind),
                        json::optional("state", &S::state),
                        json::optional("project_id", &S::project_id),
                        json::optional("updated_at", &S::updated_at),
                        json::defaulted("roles", &S::roles),
                        json::optional("lease_action", &S::lease_action));
  }
};

// The answer of POST "/machine/v1/session-changes". An empty "sessions" list is a value.
struct ChangesResponse {
  std::int64_t head_rev = 0;
  std::vector<SessionChange> items;
  bool reset = false;
  bool more = false;
  std::optional<std::int64_t> min_rev;
  std::optional<std::string> machine_id;
  std::optional<std::vector<ExecSessionRef>> sessions;

  static std::expected<ChangesResponse, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<ChangesResponse>) {
    using C = ChangesResponse;
    return json::record("ChangesResponse", json::required("head_rev", &C::head_rev),
                        json::defaulted("items", &C::items), json::defaulted("reset", &C::reset),
                        json::defaulted("more", &C::more), json::optional("min_rev", &C::min_rev),
                        json::optional("machine_id", &C::machine_id),
                        json::optional("sessions", &C::sessions));
  }
};

// The payload of a device-link notification ("exec_sessions" or "session_changes").
struct MuxNotify {
  std::string kind;
  std::optional<std::int64_t> rev;
  std::optional<std::int64_t> prev_rev;
  std::optional<std::vector<SessionChange>> items;

  // The payload is JSON text, read straight from the bytes: a repeated key is refused.
  static std::expected<MuxNotify, json::ReadError> from_bytes(std::span<const std::uint8_t> bytes);
  static std::expected<MuxNotify, json::ReadError> from_bytes(std::string_view bytes);

  friend auto json_record(json::tag<MuxNotify>) {
    return json::record("MuxNotify", json::required("kind", &MuxNotify::kind),
                        json::optional("rev", &MuxNotify::rev),
                        json::optional("prev_rev", &MuxNotify::prev_rev),
                        json::optional("items", &MuxNotify::items));
  }
};

}  // namespace discovery
