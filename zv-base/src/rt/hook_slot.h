// A process-wide hook that can be replaced while other threads call it: the panic hook and the
// stall hook of the runtime.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace rt::detail {

template <class Info>
class HookSlot {
 public:
  using Hook = std::function<void(const Info&)>;
  explicit HookSlot(Hook initial) : hook_(std::move(initial)) {}

  // Installs `hook`; returns the previous one, so that hooks can be chained.
  Hook set(Hook hook) {
    std::lock_guard lock(m_);
    std::swap(hook, hook_);
    return hook;
  }

  // Calls the hook outside the lock: it may log, or set another hook.
  void call(const Info& info) {
    Hook hook;
    {
      std::lock_guard lock(m_);
      hook = hook_;
    }
    if (hook) hook(info);
  }

 private:
  std::mutex m_;
  Hook hook_;
};

}  // namespace rt::detail
