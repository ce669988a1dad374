// The controller's calls into the session store's save and load, kept in
// one place.
#pragma once

#include <string_view>

#include "agent/session.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm::control {

// One save of the session at path: a rewrite replaces the whole transcript;
// a snapshot save is skipped when the transcript is up to date.
Error saveSessionToStore(store::Session& session, std::string_view path, bool rewrite);
// The stored session at path, with its persisted baseline; null when the
// transcript does not exist.
Result<agent::SessionPtr> loadSessionFromStore(std::string_view path);
// The path of a new transcript in folder: the UTC time to the nanosecond,
// "-", the label (or "session") with the nine characters file names refuse
// made "-", and ".jsonl". Nothing is created.
std::string newSessionPath(std::string_view folder, std::string_view label, Time now);

}  // namespace qm::control
