// The bridge-event record and the report body its reporter posts.

#include "m3/bridge_events.h"

#include "json/object_builder.h"

namespace m3 {

json::Value McpBridgeEvent::serialize() const {
  return json::ObjectBuilder(9)
      .add("session_id", session_id)
      .add("stream_id", stream_id)
      .add_or_omit("run_id", run_id)
      .add("source", source)
      .add_or_omit("entry_id", entry_id)
      .add("name", name)
      .add("result", result)
      .add_or_omit("reason", reason)
      .add("at", at)
      .take();
}

}  // namespace m3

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
