// The report body of the bridge-event reporter.

#include "m3/bridge_events.h"

namespace bridge {

json::Value report_body(const std::vector<m3::McpBridgeEvent>& batch) {
  json::Array events;
  events.reserve(batch.size());
  for (const auto& e : batch) events.push_back(e.serialize());
  json::Object body;
  body.push_back("events", std::move(events));
  return body;
}

}  // namespace bridge
