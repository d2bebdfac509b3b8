// Writer of the running-session rows.

#include "harness/running_session.h"

namespace harness {

json::Value RunningSession::serialize() const {
  json::Object o;
  o.reserve(2);
  o.push_back("sessionId", session_id);
  o.push_back("busy", busy);
  return o;
}

json::Value RunningSession::list_to_value(const std::vector<RunningSession>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const RunningSession& s : list) a.push_back(s.serialize());
  return a;
}

}  // namespace harness
