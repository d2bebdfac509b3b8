// Returns the free pages of every malloc arena to the system, except while threads end.

#include "rt/heap.h"

#include <malloc.h>

#include <shared_mutex>

namespace rt {

namespace {

std::shared_mutex& ending() {
  static std::shared_mutex m;
  return m;
}

}  // namespace

void hand_back_heap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator holds the heap: the C library's own was never set up, and its
  // trim, reached first from several threads at once, would set it up in a race and walk
  // arenas half made.
#else
  // Skipped, not waited for: the thread that holds the heap still may be joining this one.
  std::shared_lock lock(ending(), std::try_to_lock);
  if (lock.owns_lock()) ::malloc_trim(0);
#endif
}

HeapHold::HeapHold() { ending().lock(); }

HeapHold::~HeapHold() { ending().unlock(); }

}  // namespace rt
