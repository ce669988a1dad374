// Recovery lineage and the session trash: which recovery branches are
// redundant (their content is held by their parent transcript or by a later
// branch that continues them), and moving one with its companions and its
// sub-agents' files into "<folder>/.trash/" in stages that the next start-up
// completes after a crash. Nothing here deletes a transcript, and nothing
// empties the trash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/lease.h"

namespace qm::store {

// "recovery branch is not covered by its parent"
extern const Error ErrRecoveryBranchNotCovered;
// "recovery branch is still inside its safety grace period"
extern const Error ErrRecoveryBranchInGracePeriod;

// This process or another runtime holds the session's lease.
bool SessionLeaseHeld(std::string_view session_path);

bool RecoveryBranchCoveredByParent(std::string_view session_path, std::string_view folder);
Result<SessionRemovalGuard> TryAcquireRecoveryParentGuard(std::string_view session_path, std::string_view folder);
// Recovery branches of the folder that are redundant, idle for min_idle and unleased, in name order.
Result<std::vector<std::string>> ReclaimableRecoveryBranches(std::string_view folder, Time now, Duration min_idle);

// Moves one redundant branch into the trash (re-checked under the guards).
Result<> trashCoveredRecoveryBranch(std::string_view session_path, std::string_view folder, bool grace_check);
// Completes every interrupted move of the folder's trash.
Result<> reconcileRecoveryTrashStages(std::string_view folder);
struct trashPendingResult {
  bool handled = false;
  Error err;
};
// Completes a cleanup-pending marker whose operation is "recovery-trash:<name>".
trashPendingResult reconcileRecoveryTrashPending(std::string_view session_path, std::string_view marker_path,
                                                 std::string_view operation, int64_t created_at_ms);

// The companions that move with a transcript into the trash, in their order.
std::vector<std::string> recoveryTrashSidecars(std::string_view session_path);

inline constexpr std::string_view kRecoveryTrashDir = ".trash";
inline constexpr std::string_view kRecoveryTrashStagingPrefix = ".recovery-trash-staging-";
inline constexpr std::string_view kRecoveryTrashPendingName = ".recovery-trash-pending.json";
inline constexpr std::string_view kRecoveryTrashMetaName = ".trash-meta.json";

}  // namespace qm::store
