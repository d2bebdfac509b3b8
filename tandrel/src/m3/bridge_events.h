// Uses of local MCP servers by cloud sessions, queued (at most 1,000, the oldest dropped) until
// the bridge-event reporter posts them in batches of 100.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "local_exec/batch_queue.h"
#include "local_exec/mcp/bridge_event.h"

namespace m3 {

using McpBridgeEvent = local_exec::McpBridgeEvent;

class EventQueue : public local_exec::BatchQueue<McpBridgeEvent> {
 public:
  EventQueue() : BatchQueue(1000, 100) {}
};

}  // namespace m3

namespace bridge {

// {"events": [...]} in order.
json::Value report_body(const std::vector<m3::McpBridgeEvent>& batch);

}  // namespace bridge
