// Work a user is waiting for (a running turn) marks itself here, so that
// background upkeep of the same process (the history catalog's indexing)
// steps aside until none is left. Process-wide, because every runtime's
// turns share the one catalog worker.
//
//   { foreground::Scope turn; ... }         // around a turn
//   foreground::WaitIdle(ctx);              // in the background worker
#pragma once

#include "base/context.h"

namespace qm::foreground {

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Whether any Scope is alive.
bool Busy();

// Returns once no Scope is alive or ctx has ended; true when it had to wait.
bool WaitIdle(const Context& ctx);

// How many tasks wait in WaitIdle now.
int Waiting();

}  // namespace qm::foreground
