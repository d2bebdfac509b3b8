// Handing freed heap memory back to the system after work that peaked on a pool thread.
#pragma once

namespace rt {

// Work on the blocking pool allocates and frees on whichever thread ran it, and each thread's
// arena would keep its peak for good: call this at the end of such work, on a pool thread. It
// trims only once the resident set has grown by several MiB since the last trim, so that small
// work never has every arena walked, and only one trim runs at a time.
void hand_back_heap();

// Trims every arena now, whatever the heap holds (unless a HeapHold is alive).
void trim_heap();

// While one is alive, trim_heap does nothing: the runtime holds one while its threads end,
// so that no trim walks every arena beside the arena bookkeeping of threads that are exiting.
class HeapHold {
 public:
  HeapHold();
  ~HeapHold();
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;
};

}  // namespace rt
