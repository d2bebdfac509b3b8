// The records through which this computer learns which cloud sessions run tools here: the
// exec-session list, the session-change feed request and answer, and the device-link notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace discovery {

// One session listed for this computer; an empty "roles" list counts as the role "exec".
struct ExecSessionRef {
  std::string session_id;
  std::string state;
  std::vector<std::string> roles;
  std::optional<std::string> updated_at;
  std::optional<std::string> project_id;
  std::optional<std::string> cwd_hint;
};

// The answer of POST "/machine/v1/exec-sessions".
struct ExecList {
  std::vector<ExecSessionRef> sessions;
  std::optional<std::string> digest;
};

// The body of POST "/machine/v1/session-changes"; only written.
struct ChangesRequest {
  std::optional<std::int64_t> since_rev;
  std::optional<std::int64_t> limit;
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
};

// The payload of a device-link notification ("exec_sessions" or "session_changes").
struct MuxNotify {
  std::string kind;
  std::optional<std::int64_t> rev;
  std::optional<std::int64_t> prev_rev;
  std::optional<std::vector<SessionChange>> items;
};

}  // namespace discovery
