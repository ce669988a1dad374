// The controller's calls into the session store's save and load, kept in
// one place.
#pragma once

#include <string_view>

#include "agent/session.h"
#include "base/clock.h"
#include "base/error.h"
#include "store/meta.h"

namespace qm::control {

// One save of the session at path: a rewrite replaces the whole transcript;
// a snapshot save is skipped when the transcript is up to date.
Error saveSessionToStore(store::Session& session, std::string_view path, bool rewrite);
// The stored session at path, with its persisted baseline; null when the
// transcript does not exist.
Result<agent::SessionPtr> loadSessionFromStore(std::string_view path);
// A recovery branch as saved: its transcript, whether it already held the
// same content, and its metadata.
struct recoveredBranch {
  std::string path;
  bool existing = false;
  store::BranchMeta meta;
};
// "session recovery not needed": the source on disk already holds the content,
// or the content holds no user turn.
extern const Error ErrSessionRecoveryNotNeeded;
// Saves the session as a recovery branch of parent, which becomes the path
// its later saves go to. forced skips the comparison with the source.
Result<recoveredBranch> saveRecoveryBranchToStore(store::Session& session, std::string_view parent,
                                                  std::string_view reason, store::BranchMeta meta,
                                                  bool forced = false);

// The path of a new transcript in folder; nothing is created.
std::string newSessionPath(std::string_view folder, std::string_view label);

}  // namespace qm::control
