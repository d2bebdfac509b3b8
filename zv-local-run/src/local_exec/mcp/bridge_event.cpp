// The JSON form of a bridge event.

#include "local_exec/mcp/bridge_event.h"

#include "json/object_builder.h"

namespace local_exec {

// Turns one event into a flat JSON object; McpHost::report_open sets a reason only on failure, so
// an "opened" event has at most eight of the nine keys.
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

}  // namespace local_exec
