/*
 * Tracks the highest number of live heap bytes since a LiveHeapPeak was made, in builds with the
 * address sanitizer. Hooks on malloc and free keep live and peak for the whole process, and each
 * new measure records live and restarts peak from it. PeakBytes adds the rise since then to the
 * sanitizer's own byte count at the start, which also covers blocks older than the hooks.
 */
#include "testing/heap_peak.h"

#ifdef __SANITIZE_ADDRESS__
#include <atomic>
#include <mutex>

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_allocated_size(const volatile void*);
}

namespace qm::testing {
namespace {

// Bytes allocated minus bytes freed since the hooks went in, and the most of it.
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void raisePeak(int64_t now) {
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Called inside malloc and free: they must not allocate.
void onMalloc(const volatile void*, size_t n) {
  // fetch_add returns the total before this block, so n is added again: 100 live bytes and a block
  // of 50 give 150.
  raisePeak(live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n));
}
// Blocks allocated before the hooks went in are subtracted too, so live may drop below zero; this
// is why it is signed.
void onFree(const volatile void* p) {
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

}  // namespace

LiveHeapPeak::LiveHeapPeak() {
  static std::once_flag installed;
  // Each installation adds another pair of hooks, so a second one would count every block twice.
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); });
  start_ = __sanitizer_get_current_allocated_bytes();
  counted_ = live.load();
  peak.store(counted_);
}

size_t LiveHeapPeak::PeakBytes() const {
  // With start_ at 1000, counted_ at 200 and peak at 500, the rise is 300 and the result 1300.
  const int64_t above = peak.load() - counted_;
  return start_ + static_cast<size_t>(above > 0 ? above : 0);
}

}  // namespace qm::testing
#endif
