// The guardian's memory beside a session, which a guardian reviewer may keep:
// forgotten for a new session, saved beside it at every snapshot, loaded
// again when the session is resumed.
#pragma once

#include <string_view>

#include "base/error.h"
#include "control/state/session_hooks.h"

namespace qm::control {

class GuardianMemory {
 public:
  virtual ~GuardianMemory() = default;
  virtual void reset() = 0;
  virtual Error load(std::string_view guardian_path) = 0;
  virtual Error save(std::string_view guardian_path) = 0;
};

// The memory of a reviewer, or none.
GuardianMemory* guardianMemoryOf(GuardianReviewer* reviewer);

void resetGuardian(GuardianReviewer* reviewer);
// Reset, then the transcript beside the session; a missing one is no error.
void resumeGuardian(GuardianReviewer* reviewer, std::string_view session_path);
void saveGuardian(GuardianReviewer* reviewer, std::string_view session_path);

}  // namespace qm::control
