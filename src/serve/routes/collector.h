// The pane's collector of recovery branches: in the background it moves
// branches that their parent session or a later branch already holds into
// the session trash, never the session the pane has open; session lists
// hide such covered copies.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "store/listing.h"

namespace qm::serve {

inline constexpr Duration kRecoveryGCFirstDelay = std::chrono::minutes(15);
inline constexpr Duration kRecoveryGCFirstIdle = std::chrono::minutes(15);
inline constexpr Duration kRecoveryGCInterval = std::chrono::hours(6);
inline constexpr Duration kRecoveryGCIdle = std::chrono::hours(24);

// Moves the reclaimable branches of folder, other than the current session,
// to the trash; gives how many moved.
int sweepRecoveryBranchesIn(const std::string& folder, const std::string& current_session, Time now, Duration min_idle);

// A listed session that is a recovered branch covered by its parent, unless
// it is the current one (canonical path; empty hides every covered branch).
bool hiddenRecoveryCopy(std::string_view current_canonical, const store::SessionInfo& info);

}  // namespace qm::serve
