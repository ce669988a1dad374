// The controller's one door to the session store's save and load.
#include "control/session/session_save.h"

#include <filesystem>

#include "store/identity.h"
#include "store/lease.h"
#include "store/listing.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/recovery.h"
#include "text/strings.h"

namespace qm::control {

// Only the failure is passed on; what the store returns for a successful save is dropped.
Error saveSessionToStore(store::Session& session, std::string_view path, bool rewrite) {
  auto r = rewrite ? session.SaveRewrite(path) : session.Save(path);
  return r ? Error() : r.error();
}

// A blank path, a missing file and a failed existence check all succeed with a null pointer, so a
// caller has to test the result and then the pointer, as AdoptHistory does.
Result<agent::SessionPtr> loadSessionFromStore(std::string_view path) {
  const std::string target(text::TrimSpace(path));
  std::error_code ec;
  if (target.empty() || !std::filesystem::exists(target, ec)) return agent::SessionPtr();
  return store::LoadSession(target);
}

// These are references to the store's own errors, not copies, so a test against either name meets
// the same object.
const Error& ErrSessionRecoveryNotNeeded = store::ErrSessionRecoveryNotNeeded;
const Error& ErrSessionRecoveryChainDepth = store::ErrSessionRecoveryChainDepth;

Result<recoveredBranch> saveRecoveryBranchToStore(store::Session& session, std::string_view parent,
                                                  std::string_view reason, recoverySave mode) {
  store::RecoveryBranchOptions options;
  options.OriginalPath = std::string(text::TrimSpace(parent));
  options.Reason = std::string(reason);
  Result<store::RecoveryBranchInfo> info;
  // All three modes get the same options and differ only in the store call. Until one of them
  // assigns info, it holds no saved branch.
  switch (mode) {
    case recoverySave::guarded: info = session.SaveRecoveryBranch(options); break;
    case recoverySave::conflict: info = session.SaveConflictRecoveryBranch(options); break;
    case recoverySave::shutdown: info = session.SaveShutdownRecoveryBranch(options); break;
  }
  if (!info) return Fail(info.error());
  return recoveredBranch{info->Path, info->Existing, info->Meta};
}

// Tells a save refused for a missing or stale write authority from every other failure.
bool authoritySaveError(const Error& err) {
  return Is(err, store::ErrSessionWriteAuthorityMissing) || Is(err, store::ErrSessionWriteAuthorityStale);
}

std::string newSessionPath(std::string_view folder, std::string_view label) {
  return store::NewSessionPath(folder, label);
}

}  // namespace qm::control
