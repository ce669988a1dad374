// The controller's one door to the session store's save and load.
#include "control/session_save.h"

#include <filesystem>

#include "hash/hash.h"
#include "store/identity.h"
#include "store/listing.h"
#include "store/paths.h"
#include "store/meta.h"
#include "store/load.h"
#include "text/strings.h"

namespace qm::control {

// The store's success value is dropped, so callers see either an empty Error or the store's own
// error.
Error saveSessionToStore(store::Session& session, std::string_view path, bool rewrite) {
  auto r = rewrite ? session.SaveRewrite(path) : session.Save(path);
  return r ? Error() : r.error();
}

Result<agent::SessionPtr> loadSessionFromStore(std::string_view path) {
  const std::string target(text::TrimSpace(path));
  std::error_code ec;
  // A blank path or an absent file is a success with a null session, so callers must test the
  // pointer as well as the result. The error_code overload keeps exists() from throwing, and a
  // check that fails counts as absent.
  if (target.empty() || !std::filesystem::exists(target, ec)) return agent::SessionPtr();
  return store::LoadSession(target);
}

const Error ErrSessionRecoveryNotNeeded = Error::Sentinel("session recovery not needed");

Result<recoveredBranch> saveRecoveryBranchToStore(store::Session& session, std::string_view parent_in,
                                                  std::string_view reason, store::BranchMeta meta, bool forced) {
  const std::string parent(text::TrimSpace(parent_in));
  const auto messages = session.Snapshot();
  if (!forced) {
    bool userTurn = false;
    for (const auto& m : messages) userTurn = userTurn || m.Role == "user";
    if (!userTurn) return Fail(ErrSessionRecoveryNotNeeded);
    // A parent that cannot be loaded does not pass this test, so the branch is still written.
    if (auto disk = store::loadSessionMessagesFromJSONL(parent); disk && store::messagesHavePrefix(*disk, messages)) {
      return Fail(ErrSessionRecoveryNotNeeded);
    }
  }
  QM_ASSIGN_OR_RETURN(std::string digest, session.ContentDigest());
  // One lane per process: this runtime's copies of one parent share a branch.
  std::string stem = parent.ends_with(".jsonl") ? parent.substr(0, parent.size() - 6) : parent;
  const auto lane = hash::HexEncode(hash::Sha256(store::SessionWriterID()));
  // For the parent "/s/a.jsonl" the path is "/s/a-recovery-", 16 hex digits and ".jsonl". The
  // digits depend only on the writer ID, so a later recovery of the same parent by the same writer
  // rewrites this file.
  const std::string path = stem + "-recovery-" + lane.substr(0, 16) + ".jsonl";
  QM_TRY(session.SaveRewrite(path));
  int64_t parentDepth = 0;
  // A parent that already carries a recovery root passes it on, so a chain of recoveries keeps one
  // root ID.
  std::string rootID = store::BranchID(parent);
  if (auto pm = store::LoadBranchMeta(parent); pm && pm->found) {
    parentDepth = pm->meta.RecoveryDepth;
    if (!pm->meta.RecoveryRootID.empty()) rootID = pm->meta.RecoveryRootID;
  }
  QM_TRY(store::UpdateBranchMeta(path, true, [&](store::BranchMeta& m) -> Result<> {
    if (!meta.Model.empty()) m.Model = meta.Model;
    if (!meta.WorkspaceRoot.empty()) m.WorkspaceRoot = meta.WorkspaceRoot;
    if (!meta.Scope.empty()) m.Scope = meta.Scope;
    m.ParentID = store::BranchID(parent);
    m.Recovered = true;
    m.RecoveryReason = std::string(reason);
    m.RecoveryDigest = digest;
    // The depth stops at 3: parents at 0, 2 and 3 give 1, 3 and 3.
    m.RecoveryDepth = std::min<int64_t>(parentDepth + 1, 3);
    m.RecoveryRootID = rootID;
    return Ok();
  }));
  recoveredBranch out;
  out.path = path;
  if (auto saved = store::LoadBranchMeta(path); saved && saved->found) out.meta = saved->meta;
  return out;
}

std::string newSessionPath(std::string_view folder, std::string_view label) {
  return store::NewSessionPath(folder, label);
}

}  // namespace qm::control
