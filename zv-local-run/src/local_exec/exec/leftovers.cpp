// The owners of what a session's commands left running, looked over whenever one more comes.

#include "local_exec/exec/leftovers.h"

#include <algorithm>
#include <unordered_set>

#include "proc/lifetimes.h"

namespace local_exec {

void Leftovers::keep(std::shared_ptr<proc::Owner> owner) {
  std::uint64_t look = 0;
  {
    std::lock_guard lock(m_);
    look = ++looks_;
  }
  const std::unordered_set<std::string> running = proc::marks_below();
  std::vector<std::shared_ptr<proc::Owner>> gone;
  {
    std::lock_guard lock(m_);
    kept_.push_back({std::move(owner), looks_, false});
    std::erase_if(kept_, [&](Kept& k) {
      if (running.contains(k.owner->mark())) {
        k.missed = false;
        return false;
      }
      // A walk begun before the owner came may have passed before its processes began.
      if (look <= k.since) return false;
      if (!k.missed) {
        k.missed = true;
        return false;
      }
      gone.push_back(std::move(k.owner));
      return true;
    });
  }
  for (auto& o : gone) o->end();
}

std::vector<std::shared_ptr<proc::Owner>> Leftovers::take() {
  std::vector<Kept> all;
  {
    std::lock_guard lock(m_);
    all.swap(kept_);
  }
  std::vector<std::shared_ptr<proc::Owner>> out;
  out.reserve(all.size());
  for (auto& k : all) out.push_back(std::move(k.owner));
  return out;
}

}  // namespace local_exec
