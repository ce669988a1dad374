#include <malloc.h>

#include "platform/heap.h"

namespace qm::platform {


void LimitHeapArenas(int arenas) {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas);
#else
  (void)arenas;
#endif
}

void SteadyLargeBlocks() {
#ifdef __GLIBC__
  // Fixed values also stop glibc moving the thresholds with each block freed.
  constexpr int kMappedFrom = 4 << 20;  // blocks this large are mapped on their own
  constexpr int kTrimFrom = 8 << 20;    // free pages kept at the top of the heap
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimFrom);
#endif
}

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace qm::platform
