// Writer of the reclaimed-session records.

#include "handoff/reclaimed_session.h"

namespace handoff {
namespace {

json::Value or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

json::Value or_null(const std::optional<std::int64_t>& n) {
  return n ? json::Value(static_cast<long long>(*n)) : json::Value();
}

}  // namespace

json::Value ReclaimedSession::serialize() const {
  json::Object o;
  o.reserve(7);
  o.push_back("sessionId", session_id);
  o.push_back("handoffId", or_null(handoff_id));
  o.push_back("controlEpoch", or_null(control_epoch));
  o.push_back("cloudLastSeq", or_null(cloud_last_seq));
  o.push_back("reclaimedAt", reclaimed_at);
  o.push_back("localOnly", local_only);
  o.push_back("exportedAt", or_null(exported_at));
  return o;
}

json::Value ReclaimedSession::list_to_value(const std::vector<ReclaimedSession>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const ReclaimedSession& r : list) a.push_back(r.serialize());
  return a;
}

}  // namespace handoff
