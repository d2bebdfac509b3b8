// The bytes of output that a session's background jobs hold, together. Each job keeps its own
// window; once all of them together hold more than the bound, the jobs holding the most give up
// their oldest text down to one level, so that together they hold half the bound. A session of
// a few jobs never reaches it; one of many keeps the newest part of each.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace local_exec {

class OutputBudget {
 public:
  class Member {
   public:
    virtual ~Member() = default;
    // Keeps at most `bytes` of what it holds and says what it holds then (`settle`).
    virtual void keep_at_most(std::size_t bytes) = 0;
  };

  // The members holding more than `level` come down to it.
  struct Cut {
    std::size_t level = 0;
    std::vector<std::shared_ptr<Member>> members;
  };

  explicit OutputBudget(std::size_t bound) : bound_(bound) {}

  void join(const std::shared_ptr<Member>& member);
  void leave(const Member* member);
  // `member` holds `bytes` now. Past the bound, the cut that brings all of them to half of it,
  // which the caller applies once it holds no member's lock; they count at the level already.
  Cut holds(const Member* member, std::size_t bytes);
  // What a member holds after its cut; starts no cut of its own.
  void settle(const Member* member, std::size_t bytes);
  std::size_t total() const;
  std::size_t bound() const { return bound_; }

 private:
  struct Entry {
    std::weak_ptr<Member> member;
    std::size_t bytes = 0;
  };
  void set(const Member* member, std::size_t bytes);  // under m_

  const std::size_t bound_;
  mutable std::mutex m_;
  std::unordered_map<const Member*, Entry> entries_;
  std::size_t total_ = 0;
};

// The most each of `sizes` may keep so that together they keep at most `target`: the level of
// water poured over them. Larger than every size when they fit already.
std::size_t water_level(std::vector<std::size_t> sizes, std::size_t target);

}  // namespace local_exec
