// The short log of a session's recent requests that the desktop sees, and the one-line summary
// of what each request does.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/session/session_events.h"

namespace local_exec {

// At most 200 entries, oldest first, one per request id.
class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 200;

  // Replaces the entry of the same request id in place, else appends at the newest end.
  void push(LogEntry entry);
  std::vector<LogEntry> entries() const;

 private:
  mutable std::mutex m_;
  std::deque<LogEntry> ring_;
};

}  // namespace local_exec

namespace session {

// The request's string argument for its op, white space runs folded to one space, cut to 160
// characters with "…" after a cut.
std::string summarize(std::string_view op, const json::Value& args);

}  // namespace session
