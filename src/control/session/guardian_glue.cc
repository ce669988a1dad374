/*
 * Ties a session's changes to the memory a reviewer may keep, found by a dynamic cast, so a null
 * reviewer or one without memory makes these calls do nothing. Load and save failures are logged,
 * not returned, and so do not stop the session.
 */
#include "control/session/guardian_memory.h"
#include "control/session/session_lifecycle.h"
#include "fileutil/osfile.h"
#include "log/log.h"

namespace qm::control {

GuardianMemory* guardianMemoryOf(GuardianReviewer* reviewer) { return dynamic_cast<GuardianMemory*>(reviewer); }

void resetGuardian(GuardianReviewer* reviewer) {
  if (auto* m = guardianMemoryOf(reviewer)) m->reset();
}

void resumeGuardian(GuardianReviewer* reviewer, std::string_view session_path) {
  auto* m = guardianMemoryOf(reviewer);
  if (!m) return;
  // Resetting before the path check means even an empty path drops the former session's memory.
  m->reset();
  const std::string path = guardianPathFor(session_path);
  if (path.empty()) return;
  // A session that was never reviewed has no guardian transcript.
  if (Error e = m->load(path); e && !fileutil::osfile::IsNotExist(e)) {
    log::Warn("controller: load guardian session", {{"err", e}});
  }
}

void saveGuardian(GuardianReviewer* reviewer, std::string_view session_path) {
  auto* m = guardianMemoryOf(reviewer);
  const std::string path = guardianPathFor(session_path);
  if (!m || path.empty()) return;
  if (Error e = m->save(path)) log::Warn("controller: guardian snapshot", {{"err", e}});
}

}  // namespace qm::control
