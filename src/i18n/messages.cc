#include "i18n/messages.h"

namespace qm::i18n {

const Messages& Active() {
  static const Messages english{
      .GoalSetFmt = "goal set → {}",
      .GoalPaused = "goal paused — /goal resume continues it",
      .GoalPausedReason = "paused by the user",
      .SandboxUnavailableReason = "Windows does not provide an OS-level Bash sandbox for this command. Run it "
                                  "unconfined one time? This bypasses OS isolation for this command only.",
      .SandboxStartFailedReason = "The OS sandbox could not start this command. Run it unconfined one time? This "
                                  "bypasses OS isolation for this command only.",
  };
  return english;
}

}  // namespace qm::i18n
