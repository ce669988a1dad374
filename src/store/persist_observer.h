// The observer of every session that has none of its own. The runtime
// assembly installs the history catalog's here, so each save of the process,
// whoever made the session, hints the catalog.
#pragma once

#include "store/session.h"

namespace qm::store {

// Replaces the process's observer (null removes it); returns the one before.
SessionPersistObserverPtr SetProcessPersistObserver(SessionPersistObserverPtr observer);
SessionPersistObserverPtr ProcessPersistObserver();

}  // namespace qm::store
