// The allocator's footprint in a long-lived process that is idle most of the
// time: fewer per-thread heaps, and freed memory handed back after start-up.
#pragma once

#include <cstddef>

namespace qm::platform {

// Caps the number of heaps the allocator keeps for its threads (at least 1).
// Call before threads start; a no-op where the allocator has no such knob.
void LimitHeapArenas(int arenas);

// Returns the heap's free pages to the system.
void ReleaseFreeHeap();

// Serves blocks of a few megabytes (a file read whole, its diff, a
// checkpoint's copy of it) from the heap and keeps a few megabytes of freed
// pages there, rather than mapping and faulting in fresh pages for each and
// growing and trimming the heap around them at every edit. Idle memory still
// goes back through ReleaseFreeHeap. Call before threads start.
void SteadyLargeBlocks();

// Asks that a fresh block of many megabytes, about to be written through, be
// backed by large pages as it is first touched: a few faults in place of one
// per small page, which in a virtual machine cost more than the writes. A
// no-op where the system takes no such advice.
void AdviseLargePages(void* block, std::size_t size);

}  // namespace qm::platform
