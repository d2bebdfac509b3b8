// Readers of the handoff record and the handoff event payloads.

#include "handoff/handoff_wire.h"

namespace handoff {

// Each reader passes its type to json::read_detailed, which follows the json_record of that type
// in the header and returns either the value or a ReadError, so changes to the accepted keys
// belong in those records.
std::expected<Requested, json::ReadError> Requested::from_value(const json::Value& v) {
  return json::read_detailed<Requested>(v);
}

std::expected<Done, json::ReadError> Done::from_value(const json::Value& v) {
  return json::read_detailed<Done>(v);
}

std::expected<ReclaimedEvent, json::ReadError> ReclaimedEvent::from_value(const json::Value& v) {
  return json::read_detailed<ReclaimedEvent>(v);
}

std::expected<Handoff, json::ReadError> Handoff::from_value(const json::Value& v) {
  return json::read_detailed<Handoff>(v);
}

std::expected<std::vector<Handoff>, json::ReadError> Handoff::list_from_value(
    const json::Value& v) {
  return json::read_detailed<std::vector<Handoff>>(v);
}

}  // namespace handoff
