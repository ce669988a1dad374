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

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace qm::platform
