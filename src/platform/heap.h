// The allocator's footprint in a long-lived process that is idle most of the
// time: fewer per-thread heaps, and freed memory handed back after start-up.
#pragma once

namespace qm::platform {

// Caps the number of heaps the allocator keeps for its threads (at least 1).
// Call before threads start; a no-op where the allocator has no such knob.
void LimitHeapArenas(int arenas);

// Returns the heap's free pages to the system.
void ReleaseFreeHeap();

}  // namespace qm::platform
