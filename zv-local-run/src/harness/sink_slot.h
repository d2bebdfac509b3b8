// A session's event slot: the sink of the local run bound to it, or, until one is bound, a
// buffer of at most 1,000 events that goes out in order at binding.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harness/event_sink.h"
#include "json/value.h"

namespace claude_code {

class SinkSlot {
 public:
  static constexpr std::size_t kMaxBuffered = 1000;

  // To the bound sink (a refusal is logged), else into the buffer; past the limit it is dropped.
  void emit(std::string kind, json::Value payload);
  // Hands the buffered events to the sink, oldest first, then keeps the sink; an event emitted
  // meanwhile waits and follows them.
  void bind(std::shared_ptr<local_runs::EventSink> sink);

  std::size_t buffered() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, json::Value>> buffer_;
  std::shared_ptr<local_runs::EventSink> sink_;
};

}  // namespace claude_code
