// Writers of the request log entries and the local exec events.

#include "local_exec/session/session_events.h"

namespace local_exec {
namespace {

using json::or_null;

}  // namespace

// Turns channel states, log entries and session events into the words and JSON objects the desktop
// receives. SessionEvent::serialize writes one of two shapes, told apart by "kind". A state event
// takes its word from to_word, and a request event nests the result of LogEntry::serialize under
// "entry".
std::string_view to_word(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Connected: return "connected";
    case ChannelState::Offline: return "offline";
    case ChannelState::Stopped: return "stopped";
  }
  // Reached with a value outside the four enumerators; such a state reads as "stopped".
  return "stopped";
}

json::Value LogEntry::serialize() const {
  json::Object o;
  o.reserve(8);
  o.push_back("request_id", request_id);
  o.push_back("op", op);
  o.push_back("summary", summary);
  o.push_back("status", status);
  o.push_back("error_code", or_null(error_code));
  // The test is for presence, not for zero: exit code 0 is written as 0, and null means there is
  // no exit code.
  o.push_back("exit_code",
              exit_code ? json::Value(static_cast<long long>(*exit_code)) : json::Value());
  o.push_back("started_at", static_cast<long long>(started_at));
  o.push_back("duration_ms", duration_ms ? json::Value(*duration_ms) : json::Value());
  return o;
}

json::Value LogEntry::list_to_value(const std::vector<LogEntry>& list) {
  return json::list_of(list);
}

json::Value SessionEvent::serialize() const {
  json::Object o;
  if (const State* s = std::get_if<State>(&variant)) {
    o.push_back("kind", "state");
    o.push_back("session_id", s->session_id);
    o.push_back("state", std::string(to_word(s->state)));
    o.push_back("reason", or_null(s->reason));
    if (s->retry) {
      o.push_back("attempt", s->retry->attempt);
      o.push_back("max_attempts", s->retry->max_attempts);
      // Without a message the key is left out, unlike "reason" above, which is then written as
      // null.
      if (s->retry->message) o.push_back("message", *s->retry->message);
    }
  } else {
    const Request& r = std::get<Request>(variant);
    o.push_back("kind", "request");
    o.push_back("session_id", r.session_id);
    o.push_back("entry", r.entry.serialize());
  }
  return o;
}

}  // namespace local_exec
