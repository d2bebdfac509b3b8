// Recording and forgetting skipped paths within the set's bound.

#include "sync/skip_set.h"

#include "logging/log.h"
#include "sync/skipped_path.h"

namespace sync_skipped {

// Keeps one reason per path in a sorted map of bounded size. insert and remove tell whether the
// map changed, and note turns a refusal kind into a reason word for insert.
bool SkipSet::insert(std::string_view path, std::string_view reason) {
  if (auto it = entries_.find(path); it != entries_.end()) {
    if (it->second == reason) return false;
    it->second = std::string(reason);
    return true;
  }
  // Tested after the lookup, so a full set still takes a new reason for a path it holds. The
  // logged 1000 is a literal to keep equal to kMaxEntries.
  if (entries_.size() >= kMaxEntries) {
    ++dropped_;
    logging::warn("sync", "skipped paths: too many, not recording more", {{"kept", 1000}});
    return false;
  }
  entries_.emplace(std::string(path), std::string(reason));
  return true;
}

bool SkipSet::note(std::string_view path, std::uint8_t kind) {
  switch (kind) {
    case kRefusedInvalidName: return insert(path, to_word(SkipReason::WindowsInvalidName));
    case kRefusedCaseCollision: return insert(path, to_word(SkipReason::CaseCollision));
    default: return false;
  }
}

bool SkipSet::remove(std::string_view path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace sync_skipped
