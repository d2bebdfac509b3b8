// Buffering and binding of a session's events.

#include "harness/sink_slot.h"

#include "logging/log.h"

namespace claude_code {

namespace {
// Holds a session's events until a sink is bound, then passes them straight on. Both emit and bind
// push while holding the mutex, which keeps the order but means a sink's push must not call back
// into this slot.
constexpr std::string_view kLog = "harness";
}

void SinkSlot::emit(std::string kind, json::Value payload) {
  std::lock_guard lock(m_);
  if (sink_) {
    auto pushed = sink_->push(std::move(kind), std::move(payload));
    if (!pushed) logging::warn(kLog, "event not queued: " + pushed.error());
    return;
  }
  // At the limit the new event is dropped without a log line and the earliest 1,000 stay.
  if (buffer_.size() >= kMaxBuffered) return;
  buffer_.emplace_back(std::move(kind), std::move(payload));
}

void SinkSlot::bind(std::shared_ptr<local_runs::EventSink> sink) {
  std::lock_guard lock(m_);
  // Leaves the buffer empty, so a later bind replays nothing.
  auto buffered = std::exchange(buffer_, {});
  for (auto& [kind, payload] : buffered) {
    auto pushed = sink->push(std::move(kind), std::move(payload));
    if (!pushed) logging::warn(kLog, "buffered event not queued: " + pushed.error());
  }
  sink_ = std::move(sink);
}

std::size_t SinkSlot::buffered() const {
  std::lock_guard lock(m_);
  return buffer_.size();
}

}  // namespace claude_code
