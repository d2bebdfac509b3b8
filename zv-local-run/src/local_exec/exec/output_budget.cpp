// The shared bound of a session's job output and the level its cuts bring the jobs down to.

#include "local_exec/exec/output_budget.h"

#include <algorithm>
#include <limits>

namespace local_exec {

// Keeps the bytes that joined members hold together within a bound, with the total equal to the
// sum of the entries. A report through holds() that passes the bound lowers the largest entries to
// the level found here and hands those members back for the caller to trim; settle() then records
// what each really holds. For sizes 10, 30, 70 and target 50 the shares run 50/3 = 16, then 40/2 =
// 20, so the level is 20.
std::size_t water_level(std::vector<std::size_t> sizes, std::size_t target) {
  std::ranges::sort(sizes);
  std::size_t left = target;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t share = left / (sizes.size() - i);
    if (sizes[i] > share) return share;
    left -= sizes[i];
  }
  return std::numeric_limits<std::size_t>::max();
}

void OutputBudget::join(const std::shared_ptr<Member>& member) {
  std::lock_guard lock(m_);
  entries_.try_emplace(member.get(), Entry{member, 0});
}

void OutputBudget::leave(const Member* member) {
  std::lock_guard lock(m_);
  auto it = entries_.find(member);
  if (it == entries_.end()) return;
  total_ -= it->second.bytes;
  entries_.erase(it);
}

void OutputBudget::set(const Member* member, std::size_t bytes) {
  // A member that has left is ignored, so a late report cannot put its bytes back into the total.
  auto it = entries_.find(member);
  if (it == entries_.end()) return;
  total_ = total_ - it->second.bytes + bytes;
  it->second.bytes = bytes;
}

OutputBudget::Cut OutputBudget::holds(const Member* member, std::size_t bytes) {
  Cut cut;
  std::lock_guard lock(m_);
  set(member, bytes);
  if (total_ <= bound_) return cut;
  std::vector<std::size_t> sizes;
  sizes.reserve(entries_.size());
  for (const auto& [_, e] : entries_) sizes.push_back(e.bytes);
  cut.level = water_level(std::move(sizes), bound_ / 2);
  for (auto& [key, e] : entries_) {
    if (e.bytes <= cut.level) continue;
    auto m = e.member.lock();
    if (!m) continue;  // on its way out: its leave() takes its bytes off
    // Counted at the level before the member has trimmed, so a report arriving meanwhile does not
    // order the same cut again.
    total_ -= e.bytes - cut.level;
    e.bytes = cut.level;
    cut.members.push_back(std::move(m));
  }
  return cut;
}

void OutputBudget::settle(const Member* member, std::size_t bytes) {
  std::lock_guard lock(m_);
  set(member, bytes);
}

std::size_t OutputBudget::total() const {
  std::lock_guard lock(m_);
  return total_;
}

}  // namespace local_exec
