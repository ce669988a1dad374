// A rewind refused before it began: nothing to rewind to (no checkpoint for
// the turn, no file captures, no conversation boundary) or a turn still
// running. Told apart from a rewind that failed on the way, which is the
// program's fault rather than the request's.
#pragma once

#include "base/error.h"

namespace qm::control {

Error RewindRefusal(Error cause);
bool IsRewindRefusal(const Error& err);

}  // namespace qm::control
