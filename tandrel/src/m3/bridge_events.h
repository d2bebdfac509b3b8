// Uses of local MCP servers by cloud sessions, queued (at most 1,000, the oldest dropped) until
// the bridge-event reporter posts them in batches of 100.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "local_exec/batch_queue.h"

namespace m3 {

struct McpBridgeEvent {
  std::string session_id;
  std::string stream_id;
  std::optional<std::string> run_id;
  std::string source;
  std::optional<std::string> entry_id;
  std::string name;
  std::string result;  // "opened" or "failed"
  std::optional<std::string> reason;
  std::string at;  // RFC 3339 with milliseconds

  // "run_id", "entry_id" and "reason" left out when absent.
  json::Value serialize() const;
};

class EventQueue : public local_exec::BatchQueue<McpBridgeEvent> {
 public:
  EventQueue() : BatchQueue(1000, 100) {}
};

}  // namespace m3

namespace bridge {

// {"events": [...]} in order.
json::Value report_body(const std::vector<m3::McpBridgeEvent>& batch);

}  // namespace bridge
