// The one answer a waiting confirmation reads: the first value put wins, later ones are not
// read; the waiter blocks its own thread for at most a given time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace local_exec {

template <class T>
class AnswerSlot {
 public:
  static std::shared_ptr<AnswerSlot> make() { return std::make_shared<AnswerSlot>(); }

  // False when an answer is there already.
  bool put(T value) {
    {
      std::lock_guard lock(m_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }

  std::optional<T> wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, d, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace local_exec
