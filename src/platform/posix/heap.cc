#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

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

void AdviseLargePages(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the block: the advice covers a range of
  // the mapping, and the block's neighbours are not ours to change.
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kLarge - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace qm::platform
