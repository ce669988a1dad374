// The user-facing notices of a session runtime's waits for the workspace
// write lease.
#pragma once

#include "event/event.h"
#include "event/sink.h"
#include "workspacelease/workspacelease.h"

namespace qm::boot {

// A notice event for one wait report, with the elapsed time rounded to 100 ms.
event::Event workspaceLeaseNotice(const workspacelease::Wait& wait);

// The wait notice that emits workspaceLeaseNotice into sink.
workspacelease::WaitNotice LeaseWaitNotice(event::SinkPtr sink);

}  // namespace qm::boot
