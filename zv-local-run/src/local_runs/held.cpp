// Held forwards: bounded per-session queues in arrival order.

#include "local_runs/held.h"

#include <algorithm>

namespace local_runs {

// Holds forwards by session, with order_ naming each session that has a queue once, by its first
// push. At the limit the session that began waiting first loses its whole queue, however recent
// its last forward.
bool HeldQueues::push(const std::string& session_id, Forward forward, std::int64_t now_ms) {
  bool dropped = false;
  if (!queues_.contains(session_id)) {
    if (order_.size() >= kMaxSessions) {
      queues_.erase(order_.front());
      order_.pop_front();
      dropped = true;
    }
    order_.push_back(session_id);
  }
  auto& queue = queues_[session_id];
  if (queue.size() >= kMaxEntries) {
    queue.pop_front();
    dropped = true;
  }
  queue.push_back(Held{std::move(forward), now_ms});
  return dropped;
}

std::vector<Forward> HeldQueues::take(const std::string& session_id, std::int64_t now_ms) {
  std::erase(order_, session_id);
  std::vector<Forward> out;
  auto it = queues_.find(session_id);
  if (it == queues_.end()) return out;
  std::deque<Held> queue = std::move(it->second);
  queues_.erase(it);
  for (auto& h : queue) {
    // Age counts in whole seconds: 599,999 ms is 599 and is handed out, 600,000 ms is 600 and is
    // not.
    std::int64_t age_s = now_ms > h.at_ms ? (now_ms - h.at_ms) / 1000 : 0;
    if (age_s < kMaxAgeMs / 1000) out.push_back(std::move(h.forward));
  }
  return out;
}

}  // namespace local_runs
