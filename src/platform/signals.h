// The interrupt and termination requests of the operating system (Ctrl+C,
// SIGTERM, SIGHUP of a closed terminal; a console close on Windows) as a context that ends when one comes.
#pragma once

#include <string>

#include "base/context.h"

namespace qm::platform {

// Call before any other thread starts: the requests are taken from every
// thread of the process from then on. The context's cause names the request.
Context WithShutdownSignals(const Context& parent);
// Blocks the requests on the calling thread again, after a library that runs
// on it (the window toolkit) cleared its signal mask.
void KeepShutdownSignalsBlocked();

}  // namespace qm::platform
