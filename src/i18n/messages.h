// The active UI message catalog: the texts the core shows in the user's
// language. Only English is built so far.
#pragma once

#include <string_view>

namespace qm::i18n {

struct Messages {
  std::string_view GoalSetFmt;        // one "{}" for the goal
  std::string_view GoalPaused;
  std::string_view GoalPausedReason;
  // The reasons of the two sandbox escape questions.
  std::string_view SandboxUnavailableReason;
  std::string_view SandboxStartFailedReason;
};

// The catalog in use.
const Messages& Active();

}  // namespace qm::i18n
