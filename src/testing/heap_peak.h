// The most heap a stretch of a test held, where resident size cannot tell.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::testing {

#ifdef __SANITIZE_ADDRESS__
// Under the address sanitizer freed blocks stay resident in its quarantine and
// every block carries shadow, so resident size says little of what the code
// holds. This counts live heap bytes through the sanitizer's allocation hooks
// (installed on first use, for the rest of the process), every thread's
// allocations included. One measure at a time: making one restarts the peak.
class LiveHeapPeak {
 public:
  LiveHeapPeak();
  // Live heap bytes when the measure began.
  size_t StartBytes() const { return start_; }
  // The most live heap bytes held at any moment since then.
  size_t PeakBytes() const;

 private:
  size_t start_ = 0;
  int64_t counted_ = 0;
};
#endif

}  // namespace qm::testing
