// Handing freed heap memory back to the system after work that peaked on a pool thread.
#pragma once

namespace rt {

// Work on the blocking pool allocates and frees on whichever thread ran it, and each thread's
// arena would keep its peak for good: call this at the end of such work, on that thread.
void hand_back_heap();

// While one is alive, hand_back_heap does nothing: the runtime holds one while its threads end,
// so that no trim walks every arena beside the arena bookkeeping of threads that are exiting.
class HeapHold {
 public:
  HeapHold();
  ~HeapHold();
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;
};

}  // namespace rt
