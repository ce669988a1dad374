// Whether a queued message may start by itself: the service the inbox asks,
// given to the controller with the others, so the owner of the runtime can
// take a changed configuration up first.
#pragma once

#include <memory>

namespace qm::control {

// Asked before a queued item starts by itself (the session became free, an
// item was queued to an idle one, the queue was resumed); never when a
// client starts an item. Whoever owns the runtime may replace it first, as
// after a configuration written meanwhile: false holds the start, and the
// holder later calls ResumeHeld on the runtime that serves by then. Asked
// on whatever task dispatches and with no lock of the session held, so an
// answer must not wait for the owner's own locks.
class AutoStartHold {
 public:
  virtual ~AutoStartHold() = default;
  virtual bool MayStartQueued() = 0;
};

// The hold of a runtime that nothing replaces: every item starts at once.
std::shared_ptr<AutoStartHold> StartQueuedAtOnce();

}  // namespace qm::control
