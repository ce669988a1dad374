// The calling thread's scheduling: background work that must not slow what
// the user waits for runs below everything else, for the processor and the disk.
#pragma once

namespace qm::platform {

// Best effort: a system that refuses leaves the thread as it was.
void LowerCurrentThreadPriority();

}  // namespace qm::platform
