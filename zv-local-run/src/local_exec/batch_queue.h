// A bounded queue of reports waiting for the server: the oldest dropped beyond the limit, taken
// in batches from the front, a failed batch put back in front in its order.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace local_exec {

template <class T>
class BatchQueue {
 public:
  BatchQueue(std::size_t limit, std::size_t batch) : limit_(limit), batch_(batch) {}

  // The number queued after the push.
  std::size_t push(T item) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(item));
    while (items_.size() > limit_) items_.pop_front();
    return items_.size();
  }
  std::vector<T> take_batch() {
    std::lock_guard lock(m_);
    std::vector<T> out;
    while (!items_.empty() && out.size() < batch_) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }
  void requeue(std::vector<T> batch) {
    std::lock_guard lock(m_);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) items_.push_front(std::move(*it));
    while (items_.size() > limit_) items_.pop_front();
  }
  void clear() {
    std::lock_guard lock(m_);
    items_.clear();
  }
  std::size_t len() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  const std::size_t limit_;
  const std::size_t batch_;
  mutable std::mutex m_;
  std::deque<T> items_;
};

}  // namespace local_exec
