// Start-up maintenance of a session folder, run once when a runtime is
// assembled and before it opens its session: overlong transcript names are
// shortened, lock and lease files of dead holders swept, stray temporary
// files of killed writers removed, empty sessions and orphan output folders
// reclaimed, interrupted trash moves completed, and every surviving
// cleanup-pending marker handed to the finisher. Nothing is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::store {

// Finishes a pending removal (session path, marker path, operation,
// created-at ms); expected to delete the marker as its last step.
using CleanupFinisher = std::function<Result<>(const std::string& session_path, const std::string& marker_path,
                                               const std::string& operation, int64_t created_at_ms)>;

// Runs one session's step of the pass (a marker to finish, an empty session
// to reclaim) or leaves the session alone; without one every step runs.
using SessionStepGate = std::function<Result<>(const std::string& session_path, int64_t created_at_ms,
                                               const std::function<Result<>()>& step)>;

Result<> ReconcileCleanupPending(std::string_view folder, const CleanupFinisher& finisher,
                                 const SessionStepGate& gate = {});
// One session's share of that pass, for a session about to be opened before
// the folder's pass reached it: its stale lock and lease files, its marker.
Result<> ReconcileSession(std::string_view session_path, const CleanupFinisher& finisher,
                          const SessionStepGate& gate = {});
// The overlong-name pass, then the sweep of stale lock, lease and temporary files.
Result<> ReconcileSessionSidecars(std::string_view folder);

// Empty sessions: transcripts older than min_age (by their content time)
// that never received a user message, sorted by path.
Result<std::vector<std::string>> ReclaimableEmptySessions(std::string_view folder, Time now, Duration min_age);
Result<> reconcileSessionDir(std::string_view folder, const CleanupFinisher& finisher);
bool sessionMetaCountsTurns(std::string_view session_path);
bool sessionHoldsNoUserMessage(std::string_view session_path);
Result<> reconcileStaleArtifacts(std::string_view folder);
Result<> reconcileOrphanOutputs(std::string_view folder);
Result<> sweepScratchOutputs();

Result<> reconcileOverlongSessionFilenames(std::string_view folder);
struct overlongRename {
  std::string new_stem;  // "" when nothing was renamed
  Error err;
};
overlongRename renameOverlongSession(std::string_view session_path);
Result<> migrateSessionSidecars(const std::string& old_path, const std::string& new_path, std::string_view new_stem);
Result<> reparentSessionBranches(std::string_view folder,
                                 const std::vector<std::pair<std::string, std::string>>& renamed);

inline constexpr size_t kOverlongTranscriptName = 224;
inline constexpr size_t kMaxSidecarName = 255;

}  // namespace qm::store
