#include "i18n/messages.h"

namespace qm::i18n {

const Messages& Active() {
  static const Messages english{
      .GoalSetFmt = "goal set → {}",
      .GoalPaused = "goal paused — /goal resume continues it",
      .GoalPausedReason = "paused by the user",
  };
  return english;
}

}  // namespace qm::i18n
