// Returns the free pages of every malloc arena to the system.

#include "rt/heap.h"

#include <malloc.h>

namespace rt {

void hand_back_heap() { ::malloc_trim(0); }

}  // namespace rt
