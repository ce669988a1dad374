// The agent's name for the in-memory session, which lives in the session
// store so that saves and loads below the agent can hold it.
#pragma once

#include "store/session.h"

namespace qm::agent {

using Session = store::Session;
using SessionPtr = store::SessionPtr;

}  // namespace qm::agent
