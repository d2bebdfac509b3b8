// Writer of the running-session rows.

#include "harness/running_session.h"

namespace harness {

// Writes a running session as an object of its id and busy flag, and a vector through
// json::list_of.
json::Value RunningSession::serialize() const {
  json::Object o;
  o.reserve(2);
  o.push_back("sessionId", session_id);
  o.push_back("busy", busy);
  return o;
}

json::Value RunningSession::list_to_value(const std::vector<RunningSession>& list) {
  return json::list_of(list);
}

}  // namespace harness
