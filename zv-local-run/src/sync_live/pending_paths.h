// The paths a folder's watcher reported that the folder's loop has not taken yet.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync_live/watcher.h"

namespace sync_live {

// Kept as one set: a burst of events for the same files costs each file once, and past its
// bounds (paths, and bytes of them) the set turns into one rescan of the whole folder. However fast files change while the
// loop waits on its link, the helper keeps no more than the bound, and nothing is missed.
class PendingPaths {
 public:
  explicit PendingPaths(std::size_t held = 100'000, std::size_t held_bytes = 16u << 20)
      : held_(held), held_bytes_(held_bytes) {}

  // True when the set was empty: the loop is to be woken.
  bool add(std::string path) {
    std::lock_guard lock(m_);
    const bool woke = !all_ && paths_.empty();
    if (all_) return woke;
    if (path == kRescanAll || paths_.size() >= held_ || bytes_ + path.size() > held_bytes_) {
      all_ = true;
      paths_.clear();
      bytes_ = 0;
    } else {
      const std::size_t size = path.size();
      if (paths_.insert(std::move(path)).second) bytes_ += size;
    }
    return woke;
  }
  // What is held, kRescanAll alone once the set overflowed; the set is empty afterwards.
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    if (all_) {
      out.push_back(kRescanAll);
    } else {
      out.assign(std::make_move_iterator(paths_.begin()), std::make_move_iterator(paths_.end()));
    }
    paths_.clear();
    bytes_ = 0;
    all_ = false;
    return out;
  }

 private:
  const std::size_t held_;
  const std::size_t held_bytes_;
  std::mutex m_;
  std::set<std::string> paths_;
  std::size_t bytes_ = 0;  // of the paths held
  bool all_ = false;
};

}  // namespace sync_live
