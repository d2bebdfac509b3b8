// Handing freed heap memory back to the system after work that peaked on a pool thread.
#pragma once

namespace rt {

// Work on the blocking pool allocates and frees on whichever thread ran it, and each thread's
// arena would keep its peak for good: call this at the end of such work, on that thread.
void hand_back_heap();

}  // namespace rt
