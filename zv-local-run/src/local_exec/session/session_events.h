// What the local exec service tells the desktop about cloud sessions running tools here:
// request log entries and the "local_exec.event" payload (channel state or one request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"

namespace local_exec {

// The state of a session's exec channel.
enum class ChannelState : std::uint8_t { Connecting, Connected, Offline, Stopped };

std::string_view to_word(ChannelState state);

// One request of a session as the desktop's request log shows it.
struct LogEntry {
  std::string request_id;
  std::string op;
  std::string summary;
  std::string status;  // "running", then "ok", "failed", "timed_out", "interrupted", "cancelled"
  std::optional<std::string> error_code;
  std::optional<std::int64_t> exit_code;
  std::int64_t started_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::uint64_t> duration_ms;

  // All eight keys, always; the absent ones as null.
  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<LogEntry>& list);
};

// How a reconnecting channel is waiting; travels only inside a state event.
struct RetryInfo {
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::optional<std::string> message;
};

struct SessionEvent {
  struct State {
    std::string session_id;
    ChannelState state = ChannelState::Connecting;
    std::optional<std::string> reason;
    std::optional<RetryInfo> retry;
  };
  struct Request {
    std::string session_id;
    LogEntry entry;
  };

  std::variant<State, Request> variant;

  // "kind" first. A state event is flat: the retry keys stand beside "reason", never nested,
  // and are left out without retry information.
  json::Value serialize() const;
};

}  // namespace local_exec
