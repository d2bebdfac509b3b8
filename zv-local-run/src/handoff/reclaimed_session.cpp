// Writer and reader of the reclaimed-session records.

#include "handoff/reclaimed_session.h"

#include "json/record.h"
#include "json/write.h"

namespace handoff {
namespace {

using json::or_null;

}  // namespace

// Turns reclaimed-session records into JSON and back. Reading goes by the field table in
// json_record, for a single record and for the elements of a list, while serialize writes the same
// keys by hand. The two must agree in names, and in order too, since a record can also be read by
// position.
auto json_record(json::tag<ReclaimedSession>) {
  return json::record("ReclaimedSession",
                      json::required("sessionId", &ReclaimedSession::session_id),
                      json::optional("handoffId", &ReclaimedSession::handoff_id),
                      json::optional("controlEpoch", &ReclaimedSession::control_epoch),
                      json::optional("cloudLastSeq", &ReclaimedSession::cloud_last_seq),
                      json::required("reclaimedAt", &ReclaimedSession::reclaimed_at),
                      json::required("localOnly", &ReclaimedSession::local_only),
                      json::optional("exportedAt", &ReclaimedSession::exported_at));
}

json::Value ReclaimedSession::serialize() const {
  // A new field needs an entry here, one in json_record at the same place, and a larger reserve
  // count.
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
  return json::list_of(list);
}

// Built on list_to_value, so the stored text and the value form of a list cannot drift apart.
std::string ReclaimedSession::list_to_text(const std::vector<ReclaimedSession>& list) {
  return json::to_string(list_to_value(list));
}

std::expected<ReclaimedSession, std::string> ReclaimedSession::deserialize(
    std::string_view text) {
  return json::read_text<ReclaimedSession>(text);
}

std::expected<std::vector<ReclaimedSession>, std::string> ReclaimedSession::list_from_str(
    std::string_view text) {
  return json::read_text<std::vector<ReclaimedSession>>(text);
}

}  // namespace handoff
