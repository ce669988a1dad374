// The controller's calls into the session store's save and load, kept in
// one place.
#pragma once

#include <string_view>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/error.h"
#include "store/meta.h"

namespace qm::control {

// One save of the session at path: a rewrite replaces the whole transcript;
// a snapshot save is skipped when the transcript is up to date.
Error saveSessionToStore(store::Session& session, std::string_view path, bool rewrite);
// Whether err is one of the two write-authority errors.
bool authoritySaveError(const Error& err);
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
// "session recovery not needed" (the source on disk already holds the
// content, or the content holds no user turn) and "session recovery chain
// depth exceeded": the store's refusals of a guarded recovery save.
extern const Error& ErrSessionRecoveryNotNeeded;
extern const Error& ErrSessionRecoveryChainDepth;
// How a recovery branch is saved: guarded (compared with the source, refused
// three forks deep), forced after a conflict, or forced at shut-down.
enum class recoverySave { guarded, conflict, shutdown };
// Saves the session as a recovery branch of parent, which becomes the path
// its later saves go to; the store gives the branch its metadata.
Result<recoveredBranch> saveRecoveryBranchToStore(store::Session& session, std::string_view parent,
                                                  std::string_view reason, recoverySave mode = recoverySave::guarded);

// The path of a new transcript in folder; nothing is created.
std::string newSessionPath(std::string_view folder, std::string_view label);

}  // namespace qm::control
